// A js-libp2p peer that joins a running kovra node the way another node
// would: TCP (or WebSocket) with Noise and yamux, identify, ping, gossipsub
// with strict signing and the node's message ids, the handshake protocol
// answered, and work requests sent on the control protocol. It listens on
// 127.0.0.1 only. With "--announce N" it tells identify N made-up TCP
// addresses on 127.0.0.1 (ports 1..N, where nothing listens), plus one each
// of QUIC, WebRTC-direct and plain UDP, instead of where it listens. With
// "--quic" it also dials and listens over QUIC v1.
// Commands arrive as JSON lines on stdin; answers and events leave as JSON
// lines on stdout.
import { out, serveCommands } from './peer_commands.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub, StrictSign } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { encode as cborEncode, decode as cborDecode } from 'cborg'

const HANDSHAKE = '/kovra/1.0.0/handshake'
const CONTROL = '/kovra/control/work/1.0.0'

const text = new TextDecoder()
const utf8 = new TextEncoder()

const announceAt = process.argv.indexOf('--announce')
const announce = []
if (announceAt > 0) {
  const n = Number(process.argv[announceAt + 1])
  for (let port = 1; port <= n; port++) announce.push(`/ip4/127.0.0.1/tcp/${port}`)
  announce.push('/ip4/127.0.0.1/udp/4001/quic-v1', '/ip4/127.0.0.1/udp/9090/webrtc-direct', '/ip4/127.0.0.1/udp/9')
}

const listen = ['/ip4/127.0.0.1/tcp/0']
const transports = [tcp(), webSockets()]
if (process.argv.includes('--quic')) {
  // Loaded only when asked for: its native part exists for some platforms only.
  const { quic } = await import('@chainsafe/libp2p-quic')
  listen.push('/ip4/127.0.0.1/udp/0/quic-v1')
  transports.push(quic())
}

const node = await createLibp2p({
  addresses: { listen, announce },
  transports,
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({
      globalSignaturePolicy: StrictSign,
      // The node names a message by its base58 source and decimal seqno.
      msgIdFn: (msg) => utf8.encode(msg.from.toString() + msg.sequenceNumber.toString()),
      msgIdToStrFn: (id) => text.decode(id),
      fallbackToFloodsub: false,
      emitSelf: false
    })
  }
})
const pubsub = node.services.pubsub

async function readAll (stream) {
  const parts = []
  for await (const chunk of stream) parts.push(chunk.subarray ? chunk.subarray() : chunk)
  return Buffer.concat(parts)
}

async function sendAll (stream, data) {
  if (!stream.send(data)) await stream.onDrain()
}

// The node greets every new connection with a handshake "PING"; a peer of
// the network answers "PONG".
await node.handle(HANDSHAKE, async (stream) => {
  let request
  try {
    request = cborDecode(await readAll(stream))
  } catch (e) {
    stream.abort(e)
    return
  }
  out({ event: 'handshake', kind: request.kind })
  await sendAll(stream, cborEncode({ kind: 'PONG', sent_at_ms: Date.now() }))
  await stream.close()
})

node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  out({
    event: 'identify',
    peer: r.peerId.toString(),
    protocolVersion: r.protocolVersion,
    agentVersion: r.agentVersion,
    protocols: r.protocols,
    listenAddrs: r.listenAddrs.map((a) => a.toString())
  })
})
pubsub.addEventListener('gossipsub:message', (evt) => {
  const { msg } = evt.detail
  out({
    event: 'message',
    topic: msg.topic,
    from: msg.type === 'signed' ? msg.from.toString() : null,
    text: text.decode(msg.data),
    // When it arrived, in milliseconds since the Unix epoch (with a
    // fraction: the soak times messages of a few milliseconds by it).
    at: performance.timeOrigin + performance.now()
  })
})
pubsub.addEventListener('subscription-change', (evt) => {
  for (const s of evt.detail.subscriptions) {
    out({ event: 'subscription', peer: evt.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
  }
})

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    return { peer: conn.remotePeer.toString() }
  },
  // One libp2p ping of a connected peer; its round trip in milliseconds.
  async ping ({ peer }) {
    const rtt = await node.services.ping.ping(peerIdFromString(peer), { signal: AbortSignal.timeout(15000) })
    return { rtt }
  },
  async subscribe ({ topic }) {
    pubsub.subscribe(topic)
    return {}
  },
  // One message on a topic, signed by this peer.
  async publish ({ topic, data }) {
    const r = await pubsub.publish(topic, utf8.encode(data))
    return { recipients: r.recipients.map((p) => p.toString()) }
  },
  // One work request on the control protocol, as the node's CBOR map; the
  // answer is one CBOR text string.
  async control_work ({ peer, request_id: requestId, prompt_context: prompt, min_tokens: minTokens }) {
    const stream = await node.dialProtocol(peerIdFromString(peer), CONTROL, { signal: AbortSignal.timeout(15000) })
    const request = { request_id: requestId, prompt_context: prompt, min_tokens: minTokens, created_at_ms: null }
    await sendAll(stream, cborEncode(request))
    await stream.close()
    const answer = await readAll(stream)
    if (answer.length === 0) throw new Error('no answer')
    return { answer: cborDecode(answer) }
  }
}

serveCommands(node, commands)
