#!/usr/bin/python3
"""Makes a loopback TCP port inside a lab container's network namespace
reachable on this machine's loopback (the monitor serves on the node's
loopback, where this machine's Prometheus cannot reach it).
  netns-connect.py <listen-port> <target-port> <docker-socket> <container>
listens on 127.0.0.1:<listen-port> here; each connection is carried to
127.0.0.1:<target-port> in the network namespace of <container>'s process,
looked up again when the container was restarted. Runs until killed; prints
"ready" once it listens."""
import http.client
import json
import os
import socket
import sys
import threading

from netns_pipe import pump, setns


class DockerConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=5)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(self.path)


def container_pid(docker_sock, name):
    conn = DockerConnection(docker_sock)
    try:
        conn.request("GET", f"/containers/{name}/json")
        res = conn.getresponse()
        if res.status != 200:
            return 0
        return int(json.loads(res.read()).get("State", {}).get("Pid", 0))
    finally:
        conn.close()


def carry(conn, pid, port):
    # setns changes this thread only; the socket made after it stays in the
    # container's namespace whatever thread uses it later.
    try:
        fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            setns(fd)
        finally:
            os.close(fd)
        up = socket.create_connection(("127.0.0.1", port), timeout=5)
        up.settimeout(None)
    except OSError:
        conn.close()
        return
    threading.Thread(target=pump, args=(up, conn), daemon=True).start()
    pump(conn, up)


def main():
    listen_port, port = int(sys.argv[1]), int(sys.argv[2])
    docker_sock, name = sys.argv[3], sys.argv[4]
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsn.bind(("127.0.0.1", listen_port))
    lsn.listen(64)
    print("ready", flush=True)
    pid = 0
    while True:
        conn, _ = lsn.accept()
        if not pid or not os.path.exists(f"/proc/{pid}"):
            try:
                pid = container_pid(docker_sock, name)
            except (OSError, ValueError, http.client.HTTPException):
                pid = 0
        if not pid:
            conn.close()
            continue
        threading.Thread(target=carry, args=(conn, pid, port), daemon=True).start()


if __name__ == "__main__":
    main()
