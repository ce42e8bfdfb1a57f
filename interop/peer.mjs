// A js-libp2p peer driven by the p2p interop tests. It listens on TCP and
// WebSocket (127.0.0.1 only), with --quic on QUIC v1 too (the Rust-backed
// @chainsafe/libp2p-quic), with --webrtc on WebRTC-direct (@libp2p/webrtc,
// no ICE servers, so nothing leaves loopback), serves the test protocols, and takes one JSON
// command per line on stdin; every answer and notable event is one JSON
// line on stdout.
import { out, serveCommands } from './peer_commands.mjs'
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { encode as cborEncode, decode as cborDecode } from 'cborg'

const RR = '/kovra-test/rr/1.0.0'
const SINK = '/kovra-test/sink/1.0.0'
const SOURCE = '/kovra-test/source/1.0.0'
const HANDSHAKE = '/kovra/1.0.0/handshake'

// Deterministic bytes: block i of 64 KiB is filled with (i * 31 + j) & 0xff.
function block (i, size) {
  const b = new Uint8Array(size)
  for (let j = 0; j < size; j++) b[j] = (i * 31 + j) & 0xff
  return b
}

async function readAll (stream, onChunk) {
  for await (const chunk of stream) {
    onChunk(chunk.subarray ? chunk.subarray() : chunk)
  }
}

async function sendAll (stream, data) {
  if (!stream.send(data)) await stream.onDrain()
}

const listen = ['/ip4/127.0.0.1/tcp/0', '/ip4/127.0.0.1/tcp/0/ws']
const transports = [tcp(), webSockets()]
if (process.argv.includes('--quic')) {
  // Loaded only when asked for: its native part exists for some platforms only.
  const { quic } = await import('@chainsafe/libp2p-quic')
  listen.push('/ip4/127.0.0.1/udp/0/quic-v1')
  transports.push(quic())
}
if (process.argv.includes('--webrtc')) {
  const { webRTCDirect } = await import('@libp2p/webrtc')
  listen.push('/ip4/127.0.0.1/udp/0/webrtc-direct')
  transports.push(webRTCDirect({ rtcConfiguration: { iceServers: [] } }))
}

const node = await createLibp2p({
  addresses: { listen },
  transports,
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() },
  connectionManager: { inboundConnectionThreshold: 1000 }
})

const handlerOptions = { maxInboundStreams: 256, maxOutboundStreams: 256 }

// Request-response: the answer is the SHA-256 of the request, then the request.
await node.handle(RR, async (stream) => {
  const hash = createHash('sha256')
  const parts = []
  await readAll(stream, (c) => { hash.update(c); parts.push(c) })
  await sendAll(stream, hash.digest())
  for (const p of parts) await sendAll(stream, p)
  await stream.close()
}, handlerOptions)

// Sink: reads everything, answers with the byte count and SHA-256 as text.
await node.handle(SINK, async (stream) => {
  const hash = createHash('sha256')
  let n = 0
  try {
    await readAll(stream, (c) => { hash.update(c); n += c.length })
  } catch (e) {
    return
  }
  await sendAll(stream, new TextEncoder().encode(`${n} ${hash.digest('hex')}`))
  await stream.close()
}, handlerOptions)

// Source: the request is a decimal byte count; the answer is that many
// deterministic bytes.
await node.handle(SOURCE, async (stream) => {
  let text = ''
  await readAll(stream, (c) => { text += new TextDecoder().decode(c) })
  const total = Number(text)
  for (let i = 0, sent = 0; sent < total; i++) {
    const n = Math.min(65536, total - sent)
    await sendAll(stream, block(i, n))
    sent += n
  }
  await stream.close()
}, handlerOptions)

// The node's handshake over CBOR: a request {kind, sent_at_ms} is
// answered, when its kind is "PING", with "PONG" one millisecond later.
await node.handle(HANDSHAKE, async (stream) => {
  const parts = []
  await readAll(stream, (c) => parts.push(c))
  let request
  try {
    request = cborDecode(Buffer.concat(parts))
  } catch (e) {
    stream.abort(e)
    return
  }
  out({ event: 'cbor_request', kind: request.kind, sent_at_ms: Number(request.sent_at_ms) })
  if (request.kind !== 'PING') {
    stream.abort(new Error('not a ping'))
    return
  }
  await sendAll(stream, cborEncode({ kind: 'PONG', sent_at_ms: Number(request.sent_at_ms) + 1 }))
  await stream.close()
}, handlerOptions)

node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  out({
    event: 'identify',
    peer: r.peerId.toString(),
    protocolVersion: r.protocolVersion,
    agentVersion: r.agentVersion,
    listenAddrs: r.listenAddrs.map((a) => a.toString()),
    protocols: r.protocols,
    observedAddr: r.observedAddr ? r.observedAddr.toString() : null
  })
})
node.addEventListener('peer:connect', (evt) => out({ event: 'connect', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', (evt) => out({ event: 'disconnect', peer: evt.detail.toString() }))

async function openStream (peer, protocol) {
  return node.dialProtocol(peerIdFromString(peer), protocol, { signal: AbortSignal.timeout(30000) })
}

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
  },
  async ping ({ peer }) {
    const rtt = await node.services.ping.ping(peerIdFromString(peer), { signal: AbortSignal.timeout(10000) })
    return { rtt }
  },
  async rr ({ peer, protocol, size }) {
    const stream = await openStream(peer, protocol)
    const payload = block(7, size)
    await sendAll(stream, payload)
    await stream.close()
    const parts = []
    await readAll(stream, (c) => parts.push(c))
    // The answer is the SHA-256 of the request followed by the request.
    const all = Buffer.concat(parts)
    const digest = createHash('sha256').update(payload).digest()
    const ok = all.length === 32 + size && digest.equals(all.subarray(0, 32)) &&
      Buffer.from(payload).equals(all.subarray(32))
    return { ok, length: all.length }
  },
  async sink ({ peer, protocol, size, streams }) {
    const one = async () => {
      const stream = await openStream(peer, protocol)
      const hash = createHash('sha256')
      for (let i = 0, sent = 0; sent < size; i++) {
        const n = Math.min(65536, size - sent)
        const b = block(i, n)
        hash.update(b)
        await sendAll(stream, b)
        sent += n
      }
      await stream.close()
      let text = ''
      await readAll(stream, (c) => { text += new TextDecoder().decode(c) })
      return text === `${size} ${hash.digest('hex')}`
    }
    const started = Date.now()
    const results = await Promise.all(Array.from({ length: streams ?? 1 }, one))
    return { ok: results.every(Boolean), ms: Date.now() - started }
  },
  // One CBOR exchange: sends {kind, sent_at_ms} (or raw, a text sent as
  // it is), closes, and returns the decoded answer.
  async cbor_rr ({ peer, protocol, kind, sent_at_ms: sentAt, raw }) {
    const stream = await openStream(peer, protocol)
    const request = raw != null ? new TextEncoder().encode(raw) : cborEncode({ kind, sent_at_ms: sentAt })
    await sendAll(stream, request)
    await stream.close()
    const parts = []
    await readAll(stream, (c) => parts.push(c))
    const all = Buffer.concat(parts)
    if (all.length === 0) throw new Error('no answer')
    const answer = cborDecode(all)
    return { kind: answer.kind, sent_at_ms: Number(answer.sent_at_ms) }
  },
  // Starts serving one more protocol, which js announces by identify push.
  async handle ({ protocol }) {
    await node.handle(protocol, async (stream) => { await stream.close() })
    return {}
  },
  async abort_midstream ({ peer, protocol }) {
    const stream = await openStream(peer, protocol)
    await sendAll(stream, block(1, 1 << 20))
    await node.hangUp(peerIdFromString(peer))
    return {}
  },
  async hangup ({ peer }) {
    await node.hangUp(peerIdFromString(peer))
    return {}
  }
}

serveCommands(node, commands)
