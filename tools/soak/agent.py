"""A fake agent on a UNIX socket, speaking the one-line JSON protocol.

Its reply echoes the command and the parameters it received, so the checker can compute the one
right body for every call (and tell a reply meant for another user or another call). A call whose
parameters hold "delay_ms" is answered that much later. It can be restarted: socket gone, every
connection closed, then back."""

import asyncio
import json
import os


class FakeAgent:
    def __init__(self, path):
        self.path = path
        self.server = None
        self.writers = set()
        self.open_connections = 0
        self.requests = 0

    async def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.server = await asyncio.start_unix_server(self._serve, path=self.path)

    async def stop(self):
        # The file goes first so that a dial during the gap finds no socket.
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.server.close()
        for w in list(self.writers):
            w.close()
        await self.server.wait_closed()

    async def _serve(self, reader, writer):
        self.writers.add(writer)
        self.open_connections += 1
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                self.requests += 1
                writer.write(await self._reply(line))
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.writers.discard(writer)
            self.open_connections -= 1
            writer.close()

    @staticmethod
    async def _reply(line):
        try:
            request = json.loads(line)
            params = request.get("params") or {}
            delay = params.get("delay_ms")
            if isinstance(delay, str):
                await asyncio.sleep(int(delay) / 1000)
            reply = {"command": request.get("command"), "params": request.get("params")}
        except (ValueError, AttributeError) as e:
            reply = {"error": f"bad request line: {e}"}
        return json.dumps(reply).encode() + b"\n"
