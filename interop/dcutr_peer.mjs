// The js-libp2p side of the hole-punching tests. `relay <ip>` runs a
// Circuit Relay v2 server; `peer <ip> <relay multiaddr>` listens through
// that relay (reserving there) and runs DCUtR, so a node that reaches it
// through the relay gets a direct connection offered. Both listen on TCP
// port 4010 of every interface of their network namespace and announce
// <ip>: js-libp2p keeps a public address it has not confirmed to itself.
//
// `nat-peer <public ip> <relay multiaddr>` is a peer behind a NAT whose
// public address is <public ip>. A NAT that keeps ports maps a dial to the
// port it left from, so a TCP hole punch meets only when both sides dial
// from the port they announce. js-libp2p's TCP dials leave from ephemeral
// ports, and Node cannot share a listener's port with a dial (it offers no
// SO_REUSEPORT on this version), so this peer has no TCP listener (none
// could be reached behind the NAT) and makes every TCP dial from port 4010,
// which it announces. It also listens for QUIC on UDP port 4011.
import { out, serveCommands } from './peer_commands.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const [role, ip, relay] = process.argv.slice(2)
const PORT = 4010

const QUIC_PORT = PORT + 1

const services = { identify: identify(), ping: ping({ runOnLimitedConnection: true }) }
const behindNat = role === 'nat-peer'
const listen = behindNat ? [`/ip4/0.0.0.0/udp/${QUIC_PORT}/quic-v1`] : [`/ip4/0.0.0.0/tcp/${PORT}`]
const announce = [`/ip4/${ip}/tcp/${PORT}`]
const transports = [behindNat ? tcp({ dialOpts: { localPort: PORT } }) : tcp()]
if (behindNat) {
  transports.push(quic())
  announce.push(`/ip4/${ip}/udp/${QUIC_PORT}/quic-v1`)
}
if (role === 'relay') {
  services.relay = circuitRelayServer()
} else {
  services.dcutr = dcutr()
  transports.push(circuitRelayTransport())
  listen.push(`${relay}/p2p-circuit`)
}

const node = await createLibp2p({
  addresses: { listen, appendAnnounce: announce },
  transports,
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services,
  connectionManager: { inboundConnectionThreshold: 1000 }
})

const describe = (conn) => ({
  peer: conn.remotePeer.toString(),
  remoteAddr: conn.remoteAddr.toString(),
  direction: conn.direction,
  limited: conn.limits != null
})

node.addEventListener('self:peer:update', () => {
  out({ event: 'addrs', addrs: node.getMultiaddrs().map((a) => a.toString()) })
})
node.addEventListener('connection:open', (e) => out({ event: 'connection', ...describe(e.detail) }))
node.addEventListener('connection:close', (e) => out({ event: 'closed', ...describe(e.detail) }))

serveCommands(node, {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(15000) })
    return describe(conn)
  },
  async connections ({ peer }) {
    return { connections: node.getConnections(peerIdFromString(peer)).map(describe) }
  }
})
