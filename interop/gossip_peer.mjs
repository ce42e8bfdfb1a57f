// A js-libp2p gossipsub peer driven by the gossip interop tests and the
// gossip benchmark. It listens on TCP (127.0.0.1 only), signs strictly and
// computes message ids as the C++ node does (base58 source followed by the
// decimal sequence number). Commands arrive as JSON lines on stdin; answers
// and events leave as JSON lines on stdout.
//
// Options, as JSON in the first command-line argument: `mesh` = [D, D_low,
// D_high] (a peer with [0, 0, 0] never keeps a mesh and so hears only
// gossip), `floodPublish` (default true).
import { out, serveCommands } from './peer_commands.mjs'
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub, StrictSign } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const options = JSON.parse(process.argv[2] ?? '{}')
const text = new TextDecoder()
const utf8 = new TextEncoder()

// Microseconds since the Unix epoch, comparable with the C++ side's clock.
const nowMicros = () => BigInt(Math.round((performance.timeOrigin + performance.now()) * 1000))

const mesh = options.mesh ?? [6, 5, 12]
const listen = ['/ip4/127.0.0.1/tcp/0']
const transports = [tcp()]
if (options.quic) {
  // Loaded only when asked for: its native part exists for some platforms only.
  const { quic } = await import('@chainsafe/libp2p-quic')
  listen.push('/ip4/127.0.0.1/udp/0/quic-v1')
  transports.push(quic())
}
if (options.webrtc) {
  const { webRTCDirect } = await import('@libp2p/webrtc')
  listen.push('/ip4/127.0.0.1/udp/0/webrtc-direct')
  transports.push(webRTCDirect({ rtcConfiguration: { iceServers: [] } }))
}
const node = await createLibp2p({
  addresses: { listen },
  transports,
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: { inboundConnectionThreshold: 1000 },
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({
      globalSignaturePolicy: StrictSign,
      msgIdFn: (msg) => utf8.encode(msg.from.toString() + msg.sequenceNumber.toString()),
      msgIdToStrFn: (id) => text.decode(id),
      fallbackToFloodsub: false,
      floodPublish: options.floodPublish ?? true,
      emitSelf: false,
      D: mesh[0],
      Dlo: mesh[1],
      Dhi: mesh[2],
      Dout: Math.min(2, mesh[1]),
      // The benchmark pushes far more than js's default stream buffer.
      maxOutboundBufferSize: 64 * 1024 * 1024
    })
  }
})
const pubsub = node.services.pubsub

// Received messages: reported one by one unless quiet; always counted, with
// the latency of those whose data starts with an 8-byte send time.
let quiet = false
let counted = { n: 0, first: 0, last: 0, latencies: [] }
pubsub.addEventListener('gossipsub:message', (evt) => {
  const { propagationSource, msgId, msg } = evt.detail
  const now = nowMicros()
  counted.n++
  if (counted.n === 1) counted.first = Number(now)
  counted.last = Number(now)
  if (msg.data.length >= 8 && options.timestamps) {
    const sent = new DataView(msg.data.buffer, msg.data.byteOffset, 8).getBigUint64(0)
    counted.latencies.push(Number(now - sent))
  }
  if (quiet) return
  out({
    event: 'message',
    topic: msg.topic,
    id: msgId,
    from: msg.type === 'signed' ? msg.from.toString() : null,
    seqno: msg.type === 'signed' ? msg.sequenceNumber.toString() : null,
    propagationSource: propagationSource.toString(),
    size: msg.data.length,
    sha256: createHash('sha256').update(msg.data).digest('hex'),
    text: msg.data.length <= 256 ? text.decode(msg.data) : null
  })
})
pubsub.addEventListener('subscription-change', (evt) => {
  for (const s of evt.detail.subscriptions) {
    out({ event: 'subscription', peer: evt.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
  }
})
pubsub.addEventListener('gossipsub:graft', (evt) => {
  out({ event: 'graft', peer: evt.detail.peerId, topic: evt.detail.topic })
})
pubsub.addEventListener('gossipsub:prune', (evt) => {
  out({ event: 'prune', peer: evt.detail.peerId, topic: evt.detail.topic })
})

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    return { peer: conn.remotePeer.toString() }
  },
  async subscribe ({ topic }) {
    pubsub.subscribe(topic)
    return {}
  },
  async unsubscribe ({ topic }) {
    pubsub.unsubscribe(topic)
    return {}
  },
  // data: text to publish; or size: that many bytes (the first 8 the send
  // time when the peer was started with timestamps).
  async publish ({ topic, data, size }) {
    let bytes = data != null ? utf8.encode(data) : new Uint8Array(size)
    if (data == null && options.timestamps && size >= 8) {
      new DataView(bytes.buffer).setBigUint64(0, nowMicros())
    }
    const r = await pubsub.publish(topic, bytes)
    return { recipients: r.recipients.map((p) => p.toString()) }
  },
  // Publishes count messages of size bytes, at most window unanswered
  // publish calls at a time; reports how long that took.
  async publish_many ({ topic, count, size, window }) {
    const started = performance.now()
    let failures = 0
    const inFlight = new Set()
    for (let i = 0; i < count; i++) {
      const bytes = new Uint8Array(size)
      if (options.timestamps && size >= 8) new DataView(bytes.buffer).setBigUint64(0, nowMicros())
      new DataView(bytes.buffer).setUint32(8, i)
      const p = pubsub.publish(topic, bytes).catch(() => { failures++ }).finally(() => inFlight.delete(p))
      inFlight.add(p)
      if (inFlight.size >= (window ?? 64)) await Promise.race(inFlight)
    }
    await Promise.all(inFlight)
    return { ms: performance.now() - started, failures }
  },
  async mesh ({ topic }) {
    return { peers: pubsub.getMeshPeers(topic) }
  },
  async subscribers ({ topic }) {
    return { peers: pubsub.getSubscribers(topic).map((p) => p.toString()) }
  },
  // Message ids the given peer told us it does not want (kept for a few
  // heartbeats).
  async idontwants ({ peer }) {
    const ids = pubsub.idontwants.get(peer)
    return { ids: ids == null ? [] : [...ids.keys()] }
  },
  async quiet ({ on }) {
    quiet = on
    return {}
  },
  // Received-message count since the last reset, when the last arrived
  // (microseconds since the epoch) and the spread of the latencies.
  async counted ({ reset }) {
    const l = [...counted.latencies].sort((a, b) => a - b)
    const pick = (q) => l.length === 0 ? null : l[Math.min(l.length - 1, Math.floor(q * l.length))]
    const answer = { n: counted.n, lastUs: counted.last, p50: pick(0.5), p99: pick(0.99) }
    if (reset) counted = { n: 0, first: 0, last: 0, latencies: [] }
    return answer
  },
  async hangup ({ peer }) {
    await node.hangUp(peerIdFromString(peer))
    return {}
  }
}

serveCommands(node, commands)
