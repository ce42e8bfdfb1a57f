// A js-libp2p Kademlia DHT server driven by the DHT interop tests: TCP on
// 127.0.0.1 only, JSON commands on stdin, one JSON line per answer or
// event on stdout. Loopback addresses are kept (pass-through peer-info
// mapper), since every peer of the test lives on 127.0.0.1.
import { out, serveCommands } from './peer_commands.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

const hex = (b) => Buffer.from(b).toString('hex')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      allowQueryWithZeroPeers: true,
      // A loaded test machine answers pings slowly; the adaptive default
      // would drop new contacts before they are in the table.
      pingNewContactTimeout: { minTimeout: 10000 },
      pingOldContactTimeout: { minTimeout: 10000 }
    })
  },
  connectionManager: { inboundConnectionThreshold: 1000 }
})
const dht = node.services.dht

// A text key becomes a CIDv1 of raw bytes hashed with SHA-256; on the wire
// the DHT uses that CID's multihash.
async function cidOf (key) {
  return CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(key)))
}

dht.routingTable.addEventListener('peer:add', (evt) => out({ event: 'routing_add', peer: evt.detail.toString() }))

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    return { peer: conn.remotePeer.toString() }
  },
  async key ({ key }) {
    return { multihash: hex((await cidOf(key)).multihash.bytes) }
  },
  async provide ({ key }) {
    const cid = await cidOf(key)
    const sentTo = []
    for await (const e of dht.provide(cid, { signal: AbortSignal.timeout(30000) })) {
      if (e.name === 'PEER_RESPONSE' && e.messageName === 'ADD_PROVIDER') sentTo.push(e.from.toString())
    }
    return { multihash: hex(cid.multihash.bytes), sentTo }
  },
  async find_providers ({ key }) {
    const cid = await cidOf(key)
    const providers = new Set()
    for await (const e of dht.findProviders(cid, { signal: AbortSignal.timeout(30000) })) {
      if (e.name === 'PROVIDER') for (const p of e.providers) providers.add(p.id.toString())
    }
    return { providers: [...providers] }
  },
  async closest_peers ({ peer }) {
    const peers = new Set()
    const key = peerIdFromString(peer).toMultihash().bytes
    for await (const e of dht.getClosestPeers(key, { signal: AbortSignal.timeout(30000) })) {
      if (e.name === 'FINAL_PEER') peers.add(e.peer.id.toString())
    }
    return { peers: [...peers] }
  },
  async routing_table () {
    return { peers: [...dht.routingTable.kb.toIterable()].map((p) => p.peerId.toString()) }
  }
}

serveCommands(node, commands)
