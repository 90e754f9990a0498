"""Samples the daemon's footprint from /proc and its metrics listener."""

import asyncio
import csv
import os
import time

from load import read_response, request_bytes

COLUMNS = ("seconds", "rss_kib", "fds", "threads", "agent_idle", "agent_open",
           "fake_agent_connections", "harness_connections")


def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            values[name] = value.split()
    return int(values["VmRSS"][0]), int(values["Threads"][0])


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Sampler:
    def __init__(self, pid, metrics_port, agent, harness, t0):
        self.pid, self.metrics_port = pid, metrics_port
        self.agent, self.harness, self.t0 = agent, harness, t0
        self.rows = []
        self.error = None
        self.conn = None
        self.lock = asyncio.Lock()  # the balance check scrapes over the same connection

    async def open(self):
        # One kept-alive connection, so that scraping adds a constant descriptor to the daemon.
        self.conn = await asyncio.open_connection("127.0.0.1", self.metrics_port)
        self.harness.opened()

    async def metrics(self):
        reader, writer = self.conn
        async with self.lock:
            writer.write(request_bytes("GET", "/metrics"))
            response = await read_response(reader)
        gauges = {}
        for line in response.body.decode().splitlines():
            if line.startswith("verdane_proxy_agent_connections_"):
                name, _, value = line.partition(" ")
                gauges[name.rsplit("_", 1)[1]] = int(float(value))
        return gauges

    async def sample(self):
        gauges = await self.metrics()
        rss, threads = proc_status(self.pid)
        row = (round(time.monotonic() - self.t0, 1), rss, open_fds(self.pid), threads,
               gauges.get("idle", -1), gauges.get("open", -1), self.agent.open_connections,
               self.harness.connections)
        self.rows.append(row)
        return row

    async def run(self, stop, every=2.0):
        while not stop.is_set():
            try:
                await self.sample()
            except (OSError, ValueError, KeyError, asyncio.IncompleteReadError) as e:
                self.error = f"sampling stopped at {time.monotonic() - self.t0:.0f} s: {e!r}"
                return
            try:
                await asyncio.wait_for(stop.wait(), every)
            except asyncio.TimeoutError:
                pass

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(COLUMNS)
            out.writerows(self.rows)


def plot(rows, path, judge_from, bursts):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = [r[0] for r in rows]
    fig, axes = plt.subplots(4, 1, figsize=(10, 9), sharex=True)
    series = (("RSS (MiB)", [r[1] / 1024 for r in rows]), ("open descriptors", [r[2] for r in rows]),
              ("threads", [r[3] for r in rows]), ("idle agent connections", [r[4] for r in rows]))
    for ax, (label, values) in zip(axes, series):
        ax.plot(t, values, marker=".", linewidth=1)
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
        for b in bursts:
            ax.axvline(b, color="tab:red", alpha=0.2)
    axes[0].axvline(judge_from, color="tab:green", linestyle="--", label="RSS judged from here")
    axes[0].legend(loc="lower right")
    axes[-1].set_xlabel("seconds (red: connection bursts)")
    fig.suptitle("verdane-agent-proxy under the soak")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
