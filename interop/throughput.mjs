// Single-stream throughput between two js-libp2p nodes in one process over
// loopback TCP (Noise, Yamux), or QUIC or WebRTC-direct with "quic" or
// "webrtc" as second argument, for bench/p2p. Prints one JSON line:
// {"bytes": N, "ms": elapsed}.
// Usage: node throughput.mjs <MiB> [quic|webrtc]
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'

const PROTOCOL = '/bench/drain'
const CHUNK = 256 * 1024
const total = Number(process.argv[2] ?? 256) * 1024 * 1024

const over = process.argv[3] ?? 'tcp'
const transport = over === 'quic'
  ? (await import('@chainsafe/libp2p-quic')).quic()
  : over === 'webrtc'
    ? (await import('@libp2p/webrtc')).webRTCDirect({ rtcConfiguration: { iceServers: [] } })
    : tcp()
const listen = over === 'quic'
  ? '/ip4/127.0.0.1/udp/0/quic-v1'
  : over === 'webrtc' ? '/ip4/127.0.0.1/udp/0/webrtc-direct' : '/ip4/127.0.0.1/tcp/0'
const make = () => createLibp2p({
  addresses: { listen: [listen] },
  transports: [transport],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()]
})

const a = await make()
const b = await make()
let received = 0
const done = Promise.withResolvers()
await b.handle(PROTOCOL, async (stream) => {
  for await (const chunk of stream) {
    received += chunk.byteLength
    if (received >= total) done.resolve()
  }
})

const stream = await a.dialProtocol(b.getMultiaddrs()[0], PROTOCOL)
const chunk = new Uint8Array(CHUNK).fill(0x5a)
const start = process.hrtime.bigint()
for (let sent = 0; sent < total; sent += CHUNK) {
  if (!stream.send(chunk)) await stream.onDrain()
}
await done.promise
const ms = Number(process.hrtime.bigint() - start) / 1e6
await stream.close()
process.stdout.write(JSON.stringify({ bytes: total, ms }) + '\n')
await a.stop()
await b.stop()
process.exit(0)
