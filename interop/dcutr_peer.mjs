// The js-libp2p side of the hole-punching tests. `relay <ip>` runs a
// Circuit Relay v2 server; `peer <ip> <relay multiaddr>` listens through
// that relay (reserving there) and runs DCUtR, so a node that reaches it
// through the relay gets a direct connection offered. Both listen on TCP
// port 4010 of every interface of their network namespace and announce
// <ip>: js-libp2p keeps a public address it has not confirmed to itself.
import { out, serveCommands } from './peer_commands.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { peerIdFromString } from '@libp2p/peer-id'

const [role, ip, relay] = process.argv.slice(2)
const PORT = 4010

const services = { identify: identify(), ping: ping({ runOnLimitedConnection: true }) }
const listen = [`/ip4/0.0.0.0/tcp/${PORT}`]
const transports = [tcp()]
if (role === 'relay') {
  services.relay = circuitRelayServer()
} else {
  services.dcutr = dcutr()
  transports.push(circuitRelayTransport())
  listen.push(`${relay}/p2p-circuit`)
}

const node = await createLibp2p({
  addresses: { listen, appendAnnounce: [`/ip4/${ip}/tcp/${PORT}`] },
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
  async connections ({ peer }) {
    return { connections: node.getConnections(peerIdFromString(peer)).map(describe) }
  }
})
