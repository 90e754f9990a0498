// json-reference computes, with Go's encoding/json and nothing else, what the proxy answers for
// each kind of JSON input it reads: an RPC body, an agent reply line and a token body. It is the
// yardstick the daemon's own readers and writers are compared with, written the way a Go handler
// would be written, with tagged records and json.Unmarshal/Marshal.
//
// Usage:
//
//	json-reference vectors DIR   check every row of DIR/*.jsonl against this program
//	json-reference serve         answer framed requests on stdin/stdout (see serve below)
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strings"
)

// marshal is json.Marshal as current releases of encoding/json write: they give U+0008 and
// U+000C the short escapes \b and \f, where Go 1.19 (the toolchain Debian stable ships) still
// writes \u0008 and \u000c. Only those two escapes are rewritten; every other byte is Marshal's.
func marshal(v interface{}) ([]byte, error) {
	b, err := json.Marshal(v)
	if err != nil {
		return nil, err
	}
	out := b[:0]
	for i := 0; i < len(b); i++ {
		if b[i] != '\\' {
			out = append(out, b[i])
			continue
		}
		// A backslash only ever starts an escape, whose next byte is never itself the start of one.
		switch {
		case bytes.HasPrefix(b[i:], []byte(`\u0008`)):
			out = append(out, '\\', 'b')
			i += 5
		case bytes.HasPrefix(b[i:], []byte(`\u000c`)):
			out = append(out, '\\', 'f')
			i += 5
		default:
			out = append(out, b[i], b[i+1])
			i++
		}
	}
	return out, nil
}

// RPCRequest is the body posted to the RPC endpoint.
type RPCRequest struct {
	Command []string               `json:"command"`
	Params  map[string]interface{} `json:"params"`
}

// Request is the line written to the agent.
type Request struct {
	Command []string               `json:"command"`
	Params  map[string]interface{} `json:"params"`
}

// TokenRequest is the body posted to the token endpoint.
type TokenRequest struct {
	Username string `json:"username"`
	SitePath string `json:"site_path"`
}

type command struct {
	needUser      bool
	needFiltering bool
}

var commandConfig = map[string]command{
	"backup-systems status":         {true, false},
	"config show":                   {true, false},
	"feature-management get":        {true, false},
	"get-package-versions":          {false, false},
	"malware malicious diff":        {true, false},
	"malware malicious list":        {true, true},
	"malware on-demand list-user":   {true, false},
	"malware on-demand status-user": {true, false},
	"malware read":                  {true, false},
	"malware user list":             {true, false},
	"myverdane status":              {true, false},
	"permissions list":              {true, false},
	"proactive details":             {true, false},
	"proactive ignore list":         {true, false},
	"proactive list":                {true, true},
}

// Outcome is what the proxy does with one input: a word naming the answer, and up to two byte
// strings that go out with it.
type Outcome struct {
	Kind string
	Out  [2][]byte
}

// rpcBody is the command-policy filter followed by the agent line encoder, for a caller whose
// token carries user and site.
func rpcBody(body []byte, user, site string) Outcome {
	var req RPCRequest
	if err := json.NewDecoder(bytes.NewReader(body)).Decode(&req); err != nil {
		return Outcome{Kind: "invalid_params"}
	}
	entry, ok := commandConfig[strings.Join(req.Command, " ")]
	if !ok {
		return Outcome{Kind: "unexpected_call"}
	}
	if entry.needUser {
		if req.Params == nil {
			req.Params = map[string]interface{}{}
		}
		req.Params["user"] = user
	}
	if entry.needFiltering {
		if req.Params == nil {
			req.Params = map[string]interface{}{}
		}
		req.Params["site_search"] = site
	}
	line, err := marshal(Request{Command: req.Command, Params: req.Params})
	if err != nil {
		return Outcome{Kind: "marshal_error"}
	}
	return Outcome{Kind: "ok", Out: [2][]byte{append(line, '\n')}}
}

// agentReply is the reply line (line feed included) read from the agent and written back as the
// HTTP body.
func agentReply(line []byte) Outcome {
	var reply map[string]interface{}
	if err := json.Unmarshal(line, &reply); err != nil {
		return Outcome{Kind: "unmarshal_error"}
	}
	body, err := marshal(reply)
	if err != nil {
		return Outcome{Kind: "marshal_error"}
	}
	return Outcome{Kind: "ok", Out: [2][]byte{append(body, '\n')}}
}

// tokenBody is the token handler's reading of its body; for an issued token, the two texts as
// the token's payload carries them.
func tokenBody(body []byte) Outcome {
	var req TokenRequest
	if err := json.NewDecoder(bytes.NewReader(body)).Decode(&req); err != nil {
		return Outcome{Kind: "invalid_format"}
	}
	if req.Username == "" {
		return Outcome{Kind: "username_required"}
	}
	if req.SitePath == "" {
		return Outcome{Kind: "sitepath_required"}
	}
	user, err1 := marshal(req.Username)
	site, err2 := marshal(req.SitePath)
	if err1 != nil || err2 != nil {
		return Outcome{Kind: "marshal_error"}
	}
	return Outcome{Kind: "ok", Out: [2][]byte{user, site}}
}

// Kinds of input on the wire of serve.
const (
	kindRPC   = 'r'
	kindReply = 'a'
	kindToken = 't'
)

// serve answers frames until its input ends. A request frame is the kind byte, a 4-byte
// little-endian length and that many bytes; an RPC frame's bytes are the user name, the site path
// and the body, the first two each behind a 4-byte length of its own. The answer is three
// length-prefixed fields: the outcome word and the two outputs.
func serve(in io.Reader, out io.Writer) error {
	r := bufio.NewReaderSize(in, 1<<16)
	w := bufio.NewWriterSize(out, 1<<16)
	var header [5]byte
	for {
		if _, err := io.ReadFull(r, header[:]); err != nil {
			if err == io.EOF {
				return nil
			}
			return err
		}
		payload := make([]byte, binary.LittleEndian.Uint32(header[1:]))
		if _, err := io.ReadFull(r, payload); err != nil {
			return err
		}
		var result Outcome
		switch header[0] {
		case kindRPC:
			user, rest, ok1 := field(payload)
			site, body, ok2 := field(rest)
			if !ok1 || !ok2 {
				return fmt.Errorf("short RPC frame")
			}
			result = rpcBody(body, string(user), string(site))
		case kindReply:
			result = agentReply(payload)
		case kindToken:
			result = tokenBody(payload)
		default:
			return fmt.Errorf("unknown kind %q", header[0])
		}
		for _, f := range [][]byte{[]byte(result.Kind), result.Out[0], result.Out[1]} {
			var size [4]byte
			binary.LittleEndian.PutUint32(size[:], uint32(len(f)))
			w.Write(size[:])
			w.Write(f)
		}
		if err := w.Flush(); err != nil {
			return err
		}
	}
}

func field(b []byte) (value, rest []byte, ok bool) {
	if len(b) < 4 {
		return nil, nil, false
	}
	n := binary.LittleEndian.Uint32(b)
	if uint64(len(b)-4) < uint64(n) {
		return nil, nil, false
	}
	return b[4 : 4+n], b[4+n:], true
}

// vectors checks every row of the three tables; it prints each mismatch and a closing count.
func vectors(dir string) int {
	passed, failed := 0, 0
	check := func(file string, run func(row map[string]string) (Outcome, [2]string)) {
		f, err := os.Open(filepath.Join(dir, file))
		if err != nil {
			fmt.Println(err)
			failed++
			return
		}
		defer f.Close()
		rows := 0
		scanner := bufio.NewScanner(f)
		scanner.Buffer(nil, 1<<24)
		for scanner.Scan() {
			if len(bytes.TrimSpace(scanner.Bytes())) == 0 {
				continue
			}
			var row map[string]string
			if err := json.Unmarshal(scanner.Bytes(), &row); err != nil {
				fmt.Printf("%s: unreadable row: %v\n", file, err)
				failed++
				continue
			}
			rows++
			got, want := run(row)
			if got.Kind != row["outcome"] || (got.Kind == "ok" &&
				(string(got.Out[0]) != want[0] || string(got.Out[1]) != want[1])) {
				fmt.Printf("%s %s: want %s %q %q, got %s %q %q\n", file, row["name"], row["outcome"],
					want[0], want[1], got.Kind, got.Out[0], got.Out[1])
				failed++
			} else {
				passed++
			}
		}
		if err := scanner.Err(); err != nil || rows == 0 {
			fmt.Printf("%s: no rows read (%v)\n", file, err)
			failed++
		}
	}
	decode := func(row map[string]string, key string) []byte {
		b, err := base64.StdEncoding.DecodeString(row[key])
		if err != nil {
			fmt.Printf("%s: bad base64 in %s\n", row["name"], key)
		}
		return b
	}
	check("rpc-bodies.jsonl", func(row map[string]string) (Outcome, [2]string) {
		got := rpcBody(decode(row, "body_b64"), row["username"], row["site_path"])
		return got, [2]string{string(decode(row, "agent_line_b64")), ""}
	})
	check("agent-replies.jsonl", func(row map[string]string) (Outcome, [2]string) {
		got := agentReply(decode(row, "reply_b64"))
		return got, [2]string{string(decode(row, "http_body_b64")), ""}
	})
	check("token-bodies.jsonl", func(row map[string]string) (Outcome, [2]string) {
		got := tokenBody(decode(row, "body_b64"))
		return got, [2]string{row["username_json"], row["site_path_json"]}
	})
	fmt.Printf("%d passed, %d failed\n", passed, failed)
	if failed > 0 {
		return 1
	}
	return 0
}

func main() {
	switch {
	case len(os.Args) == 3 && os.Args[1] == "vectors":
		os.Exit(vectors(os.Args[2]))
	case len(os.Args) == 2 && os.Args[1] == "serve":
		if err := serve(os.Stdin, os.Stdout); err != nil {
			fmt.Fprintln(os.Stderr, "json-reference:", err)
			os.Exit(1)
		}
	default:
		fmt.Fprintln(os.Stderr, "usage: json-reference vectors DIR | json-reference serve")
		os.Exit(2)
	}
}
