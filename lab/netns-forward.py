#!/usr/bin/python3
"""Makes a loopback TCP port of this machine reachable inside another
process's network namespace (the lab node has no network of its own, and a
containerd client pulls from the registry itself).
  netns-forward.py <pid> <port> [host]
                                     listen on 127.0.0.1:<port> inside the
                                     network namespace of <pid>, connect to
                                     <host>:<port> here (default 127.0.0.1)
Runs until killed; prints "ready" once it listens."""
import os
import socket
import sys
import threading

from netns_pipe import pump, setns


def main():
    pid, port = sys.argv[1], int(sys.argv[2])
    target = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    here = os.open("/proc/self/ns/net", os.O_RDONLY)
    there = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    # A socket stays in the namespace it was made in: listen there, then come
    # back here for the outgoing connections. No thread exists yet.
    setns(there)
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsn.bind(("127.0.0.1", port))
    lsn.listen(64)
    setns(here)
    os.close(there)
    os.close(here)
    print("ready", flush=True)
    while True:
        conn, _ = lsn.accept()
        try:
            up = socket.create_connection((target, port))
        except OSError:
            conn.close()
            continue
        threading.Thread(target=pump, args=(conn, up), daemon=True).start()
        threading.Thread(target=pump, args=(up, conn), daemon=True).start()


if __name__ == "__main__":
    main()
