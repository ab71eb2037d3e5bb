#!/usr/bin/env python3
"""Forwards TCP connections from LISTEN_ADDR:LISTEN_PORT to 127.0.0.1:TARGET_PORT.

The portal simulator answers on loopback only; inside a test network
namespace this makes it reachable at the namespace's own address. Runs until
killed; at most 64 connections at a time.
"""
import socket
import sys
import threading

LIMIT = threading.BoundedSemaphore(64)


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, target_port):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port), timeout=5)
        upstream.settimeout(None)
    except OSError:
        client.close()
        LIMIT.release()
        return
    t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    t.start()
    pump(client, upstream)
    t.join(10)
    client.close()
    upstream.close()
    LIMIT.release()


def main():
    addr, port, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(16)
    print("ready", flush=True)
    while True:
        client, _ = srv.accept()
        LIMIT.acquire()
        threading.Thread(target=serve, args=(client, target), daemon=True).start()


if __name__ == "__main__":
    main()
