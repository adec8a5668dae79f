"""`rowmerge merge --field` on a cluster whose scheduler, two workers and
client are hosts of their own: network namespaces joined by a bridge, each
with its own address, reading a survey on a path all of them see (as an
NFS-mounted one would be) and writing the result there from the workers.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess

import numpy as np
import pytest

pd = pytest.importorskip("pandas", reason="rowmerge.dask needs pandas, which this Python lacks")

from interpreter import UNDER_ASAN, python_command
from surveys import FIELD, TOL, merged_as_merge_frame_merges, survey

STEP = 30  # seconds any one step may take
HOSTS = ("sched", "w1", "w2", "client")


def _namespaces_refused() -> str | None:
    """Why this machine cannot give the test namespaces, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "needs the ip command (iproute2)"
    if UNDER_ASAN:
        return "every process of the cluster would start under AddressSanitizer, which takes minutes"
    return None


def _ip(*args: str) -> None:
    done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=STEP)
    if done.returncode:
        raise RuntimeError(f"ip {' '.join(args)}: {done.stderr.strip()}")


class Network:
    """Namespaces for `HOSTS`, each with one interface on a bridge in a
    namespace of its own; the addresses are 10.213.0.1, .2, ... in the
    order of `HOSTS`.  Deleting the namespaces takes the links with them."""

    def __init__(self, tag: str):
        self.tag = tag
        self.made: list[str] = []

    def name(self, host: str) -> str:
        return f"rowmerge-{self.tag}-{host}"

    def address(self, host: str) -> str:
        return f"10.213.0.{HOSTS.index(host) + 1}"

    def build(self) -> None:
        hub = self.name("hub")
        for ns in (hub, *map(self.name, HOSTS)):
            _ip("netns", "add", ns)
            self.made.append(ns)
            _ip("-n", ns, "link", "set", "lo", "up")
        _ip("-n", hub, "link", "add", "br0", "type", "bridge")
        _ip("-n", hub, "link", "set", "br0", "up")
        for i, host in enumerate(HOSTS):
            ns = self.name(host)
            _ip("-n", hub, "link", "add", f"port{i}", "type", "veth", "peer", "name", "eth0", "netns", ns)
            _ip("-n", hub, "link", "set", f"port{i}", "master", "br0", "up")
            _ip("-n", ns, "addr", "add", f"{self.address(host)}/24", "dev", "eth0")
            _ip("-n", ns, "link", "set", "eth0", "up")

    def delete(self) -> None:
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=STEP)
        self.made.clear()

    def command(self, host: str, *args: str) -> list[str]:
        return ["ip", "netns", "exec", self.name(host), *args]


def _start(command: list[str], log) -> subprocess.Popen:
    # A session of its own: the whole process group is killed at the end.
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                            env=dict(os.environ, NO_COLOR="1"))


def _kill(process: subprocess.Popen) -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=STEP)


def _write_hive(table: pd.DataFrame, directory) -> None:
    table.reset_index(drop=True).to_parquet(directory, partition_cols=[FIELD], index=False)


def test_a_survey_merged_by_workers_on_hosts_of_their_own(tmp_path):
    refused = _namespaces_refused()
    if refused:
        pytest.skip(refused)
    pytest.importorskip("distributed", reason="needs distributed: pip install 'rowmerge[dask]'")
    pytest.importorskip("pyarrow", reason="Parquet needs pyarrow: pip install 'rowmerge[dask]'")
    tables = survey(12, "str")
    tables = (tables[0], tables[1].astype({"count": np.float64}), tables[2])
    for name, table in zip("cpr", tables):
        _write_hive(table, tmp_path / name)
    network = Network(str(os.getpid()))
    processes = []
    log = open(tmp_path / "cluster.log", "w")
    try:
        try:
            network.build()
        except RuntimeError as e:
            pytest.skip(f"cannot make network namespaces here: {e}")
        scheduler = f"tcp://{network.address('sched')}:8786"
        processes.append(_start(network.command("sched", *python_command(
            "-m", "distributed.cli.dask_scheduler", "--host", network.address("sched"), "--port", "8786",
            "--no-dashboard")), log))
        for worker in ("w1", "w2"):
            processes.append(_start(network.command(worker, *python_command(
                "-m", "distributed.cli.dask_worker", scheduler, "--host", network.address(worker),
                "--nthreads", "1", "--no-nanny", "--no-dashboard", "--death-timeout", str(STEP))), log))
        # From the client's host: both workers there, each at its own address.
        ready = subprocess.run(network.command("client", *python_command("-c", (
            "import sys; from distributed import Client\n"
            f"c = Client({scheduler!r}, timeout={STEP})\n"
            f"c.wait_for_workers(2, timeout={STEP})\n"
            "print(sorted(w['host'] for w in c.scheduler_info()['workers'].values()))"))),
            capture_output=True, text=True, timeout=3 * STEP)
        assert ready.returncode == 0, ready.stderr[-3000:] + open(tmp_path / "cluster.log").read()[-3000:]
        assert ready.stdout.strip() == str([network.address("w1"), network.address("w2")])
        done = subprocess.run(network.command("client", *python_command(
            "-m", "rowmerge", "merge", "--field", FIELD, "--connected", "c", "--points", "p", "--rows", "r",
            "--tolerance", str(TOL), "--scheduler", scheduler, "-o", "out")),
            cwd=tmp_path, capture_output=True, text=True, timeout=4 * STEP, env=dict(os.environ, NO_COLOR="1"))
        assert done.returncode == 0, done.stderr
    finally:
        for process in processes:
            _kill(process)
        log.close()
        network.delete()
    import dask.dataframe as dd

    merged = pd.concat([pd.read_parquet(f) for f in sorted((tmp_path / "out").iterdir())], ignore_index=True)
    back = [dd.read_parquet(tmp_path / name).compute(scheduler="sync").reset_index(drop=True).astype({FIELD: object})
            for name in "cpr"]
    assert merged_as_merge_frame_merges(merged, back) >= 5
