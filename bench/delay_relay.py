#!/usr/bin/env python3
"""A TCP relay that behaves like a network with a fixed latency.

    delay_relay.py LISTEN_PORT TARGET_HOST:TARGET_PORT DELAY_MS

Every piece of data is held for DELAY_MS in each direction (a round trip costs 2 x DELAY_MS),
and a connection's first bytes from the client leave one round trip later still: what the TCP
handshake costs a client on a real network, where it can send only once the handshake's answer
has come back. Pieces are not held up by each other, so there is latency but no bandwidth limit.
LISTEN_PORT 0 picks a free port; "listening on PORT" is printed once connections are accepted.
"""
import asyncio
import sys


async def pump(reader, writer, delay, not_before):
    """Copies reader to writer, each piece delivered `delay` seconds after it arrived."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            at, data = await queue.get()
            wait = at - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    delivering = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((max(loop.time() + delay, not_before), data or None))
            if not data:
                break
    except ConnectionError:
        queue.put_nowait((loop.time() + delay, None))
    await delivering


async def relay(client_reader, client_writer, target, delay):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        up_reader, up_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(
            pump(client_reader, up_writer, delay, accepted + 3 * delay),
            pump(up_reader, client_writer, delay, 0),
        )
    except (ConnectionError, OSError):
        pass
    finally:
        for w in (up_writer, client_writer):
            w.close()


async def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    listen_port = int(sys.argv[1])
    host, _, port = sys.argv[2].rpartition(":")
    delay = float(sys.argv[3]) / 1000
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, (host, int(port)), delay), "127.0.0.1", listen_port
    )
    print("listening on", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
