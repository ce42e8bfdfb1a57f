// A js-libp2p peer with the Circuit Relay v2 client transport, driven by
// the relay interop tests. Started with a relay address as its argument it
// listens through that relay (reserving a slot there); without one it only
// dials. It serves an echo protocol that runs over limited (relayed)
// connections, and can send raw hop RESERVE requests on fresh connections.
import { out, serveCommands } from './peer_commands.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const ECHO = '/kovra-test/echo/1.0.0'
const HOP = '/libp2p/circuit/relay/0.2.0/hop'

const relay = process.argv[2]
const listen = ['/ip4/127.0.0.1/tcp/0']
if (relay) listen.push(`${relay}/p2p-circuit`)

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping({ runOnLimitedConnection: true }) },
  connectionManager: { inboundConnectionThreshold: 1000 }
})

await node.handle(ECHO, async (stream) => {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk.subarray ? chunk.subarray() : chunk)) await stream.onDrain()
    }
    await stream.close()
  } catch (e) {
    stream.abort(e)
  }
}, { runOnLimitedConnection: true })

node.addEventListener('self:peer:update', () => {
  out({ event: 'addrs', addrs: node.getMultiaddrs().map((a) => a.toString()) })
})

// Reads one varint from bytes at pos: [value, next position].
function varint (bytes, pos) {
  let value = 0
  let shift = 0
  for (;;) {
    const b = bytes[pos++]
    value += (b & 0x7f) * 2 ** shift
    if ((b & 0x80) === 0) return [value, pos]
    shift += 7
  }
}

// The status and whether a reservation came back, from a HopMessage.
function hopStatus (bytes) {
  let pos = 0
  let status = null
  let reservation = false
  while (pos < bytes.length) {
    let key
    [key, pos] = varint(bytes, pos)
    const field = Math.floor(key / 8)
    if ((key & 7) === 0) {
      let v
      [v, pos] = varint(bytes, pos)
      if (field === 5) status = v
    } else if ((key & 7) === 2) {
      let len
      [len, pos] = varint(bytes, pos)
      if (field === 3) reservation = true
      pos += len
    } else {
      throw new Error(`unexpected wire type in hop message: ${key & 7}`)
    }
  }
  return { status, reservation }
}

async function readAll (stream) {
  const parts = []
  for await (const c of stream) parts.push(c.subarray ? c.subarray() : c)
  return Buffer.concat(parts)
}

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(15000) })
    const limits = conn.limits == null
      ? null
      : { bytes: conn.limits.bytes == null ? null : String(conn.limits.bytes), seconds: conn.limits.seconds ?? null }
    return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString(), limits }
  },
  async ping ({ peer }) {
    const rtt = await node.services.ping.ping(peerIdFromString(peer), { signal: AbortSignal.timeout(10000) })
    return { rtt }
  },
  // Sends size bytes on the echo protocol and checks what comes back.
  async echo ({ peer, size }) {
    const stream = await node.dialProtocol(peerIdFromString(peer), ECHO, {
      runOnLimitedConnection: true,
      signal: AbortSignal.timeout(30000)
    })
    const payload = new Uint8Array(size)
    for (let i = 0; i < size; i++) payload[i] = (i * 13) & 0xff
    const reading = readAll(stream)
    for (let sent = 0; sent < size; sent += 16384) {
      if (!stream.send(payload.subarray(sent, Math.min(size, sent + 16384)))) await stream.onDrain()
    }
    await stream.close()
    const back = await reading
    return { ok: Buffer.from(payload).equals(back), length: back.length }
  },
  // count RESERVE requests, each on a new connection to the relay at addr;
  // the status of each answer.
  async raw_reserve ({ addr, count }) {
    const results = []
    for (let i = 0; i < count; i++) {
      const conn = await node.dial(multiaddr(addr), { force: true, signal: AbortSignal.timeout(10000) })
      const stream = await conn.newStream(HOP, { signal: AbortSignal.timeout(10000) })
      const reading = readAll(stream)
      stream.send(Uint8Array.from([2, 0x08, 0x00]))  // length 2: type = RESERVE
      await stream.close()
      const answer = await reading
      const [len, pos] = varint(answer, 0)
      results.push(hopStatus(answer.subarray(pos, pos + len)))
    }
    return { results }
  },
  async connections ({ peer }) {
    return { count: node.getConnections(peerIdFromString(peer)).length }
  }
}

serveCommands(node, commands)
