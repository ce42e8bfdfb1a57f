// A js-libp2p peer with the Circuit Relay v2 client transport, driven by
// the relay interop tests. Started with a relay address as its argument it
// listens through that relay (reserving a slot there); without one it only
// dials. Started with "--serve" it is a relay itself (the js relay server
// with its default limits: 2 minutes and 131,072 bytes a circuit). It
// serves an echo protocol and answers the node's handshake "PING", both on
// limited (relayed) connections too, and can send raw hop RESERVE requests
// on fresh connections.
import { out, serveCommands } from './peer_commands.mjs'
import { eachField, varint } from './protobuf_wire.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { encode as cborEncode, decode as cborDecode } from 'cborg'

const ECHO = '/kovra-test/echo/1.0.0'
const HOP = '/libp2p/circuit/relay/0.2.0/hop'
const HANDSHAKE = '/kovra/1.0.0/handshake'
const CONTROL = '/kovra/control/work/1.0.0'
const PING = '/ipfs/ping/1.0.0'

const serve = process.argv[2] === '--serve'
const relay = serve ? undefined : process.argv[2]
// With "--relayed-only" after the relay address the peer dials nothing but
// its relay and relayed addresses, so that what it exchanges with a peer
// that reached it through the relay stays on the circuit (js would
// otherwise dial such a peer directly for an unlimited connection).
const relayedOnly = process.argv.includes('--relayed-only')
const relayBase = relay ? relay.split('/p2p/')[0] : ''
const listen = ['/ip4/127.0.0.1/tcp/0']
if (relay) listen.push(`${relay}/p2p-circuit`)

const services = { identify: identify(), ping: ping({ runOnLimitedConnection: true }) }
if (serve) services.relay = circuitRelayServer()

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services,
  connectionManager: { inboundConnectionThreshold: 1000 },
  connectionGater: relayedOnly
    ? {
        denyDialMultiaddr: (ma) => {
          const s = ma.toString()
          return !(s.includes('/p2p-circuit') || s === relayBase || s.startsWith(relayBase + '/'))
        }
      }
    : {}
})

// The node greets every new connection, relayed ones too, with a
// handshake "PING" on the request-response protocol; a peer answers "PONG".
await node.handle(HANDSHAKE, async (stream, connection) => {
  try {
    const request = cborDecode(await readAll(stream))
    out({ event: 'handshake', kind: request.kind, peer: connection.remotePeer.toString(), limited: connection.limits != null })
    if (!stream.send(cborEncode({ kind: 'PONG', sent_at_ms: Date.now() }))) await stream.onDrain()
    await stream.close()
  } catch (e) {
    stream.abort(e)
  }
}, { runOnLimitedConnection: true })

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

// The status and whether a reservation came back, from a HopMessage.
function hopStatus (bytes) {
  let status = null
  let reservation = false
  eachField(bytes, 'hop message', {
    onVarint: (field, v) => { if (field === 5) status = v },
    onBytes: (field) => { if (field === 3) reservation = true }
  })
  return { status, reservation }
}

// A stream of protocol to peer on a connection that is open already,
// limited ones included.
async function openStream (peer, protocol) {
  const conns = node.getConnections(peerIdFromString(peer))
  if (conns.length === 0) throw new Error(`not connected to ${peer}`)
  return conns[0].newStream(protocol, { runOnLimitedConnection: true, signal: AbortSignal.timeout(30000) })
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
    if (relayedOnly) {
      // One ping on a connection that is already open (js would dial for
      // an unlimited one first, which this peer refuses).
      const stream = await openStream(peer, PING)
      const payload = crypto.getRandomValues(new Uint8Array(32))
      const started = Date.now()
      stream.send(payload)
      // The responder echoes each 32 bytes and resets the stream once it
      // ends, so read the echo before ending it.
      const parts = []
      let got = 0
      for await (const c of stream) {
        const chunk = c.subarray ? c.subarray() : c
        parts.push(chunk)
        got += chunk.length
        if (got >= 32) break
      }
      stream.abort(new Error('ping done'))
      if (!Buffer.from(payload).equals(Buffer.concat(parts))) throw new Error('ping payload came back changed')
      return { rtt: Date.now() - started }
    }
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
    const conns = node.getConnections(peerIdFromString(peer))
    return {
      count: conns.length,
      conns: conns.map((c) => ({
        remoteAddr: c.remoteAddr.toString(),
        direction: c.direction,
        limited: c.limits != null,
        bytes: c.limits?.bytes == null ? null : String(c.limits.bytes)
      }))
    }
  },
  // One work request with a prompt of promptSize characters on the node's
  // control protocol, over a limited connection too; the node's answer, a
  // CBOR text string.
  async control_work ({ peer, prompt_size: promptSize }) {
    const stream = await openStream(peer, CONTROL)
    const request = { request_id: `relayed-${promptSize}`, prompt_context: 'p'.repeat(promptSize), min_tokens: 1, created_at_ms: null }
    const body = cborEncode(request)
    for (let sent = 0; sent < body.length; sent += 16384) {
      if (!stream.send(body.subarray(sent, Math.min(body.length, sent + 16384)))) await stream.onDrain()
    }
    await stream.close({ signal: AbortSignal.timeout(30000) })
    const answer = await readAll(stream)
    if (answer.length === 0) throw new Error('no answer')
    return { answer: cborDecode(answer) }
  }
}

serveCommands(node, commands)
