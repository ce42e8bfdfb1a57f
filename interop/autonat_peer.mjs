// A js-libp2p peer with AutoNAT v1 (both halves, as js runs it), gossipsub
// and a Kademlia DHT client, for the NAT tests in network namespaces: it listens
// on TCP port 4001 of every interface of its namespace (argument
// "client-only": see below), takes JSON
// commands on stdin and answers one JSON line each on stdout.
import { serveCommands } from './peer_commands.mjs'
import { eachField, encodeVarint, varint } from './protobuf_wire.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { autoNAT } from '@libp2p/autonat'
import { gossipsub } from '@libp2p/gossipsub'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const KAD = '/ipfs/kad/1.0.0'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/4001'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    autonat: autoNAT(),
    // Gossip streams keep the connection open the way a node of the
    // network does; without any stream the node closes it when idle.
    pubsub: gossipsub(),
    dht: kadDHT({ protocol: KAD, clientMode: true, peerInfoMapper: passthroughMapper }),
    // Hands the test the address manager, which knows which of our
    // addresses AutoNAT has verified.
    internals: (components) => ({ components })
  },
  connectionManager: { inboundConnectionThreshold: 1000 }
})

// With "client-only" js only asks, it serves no AutoNAT requests: its
// server would answer a node's probe by closing the connection the probe
// came on (see the tests), taking js's own request on it along.
if (process.argv.includes('client-only')) await node.unhandle('/libp2p/autonat/1.0.0')

// A topic the node is subscribed to: the gossip mesh keeps its streams,
// and so the connection, open.
node.services.pubsub.subscribe('kovra-layer-announcements')

// The first length-prefixed message of a stream, without waiting for its end.
async function readOne (stream) {
  let buf = Buffer.alloc(0)
  for await (const c of stream) {
    buf = Buffer.concat([buf, c.subarray ? c.subarray() : c])
    const [len, pos] = varint(buf, 0)
    if (len !== null && buf.length >= pos + len) return buf.subarray(pos, pos + len)
  }
  throw new Error('stream ended before a whole message')
}

// The type and the closer peers (their ids) of a Kademlia message.
function kadAnswer (bytes) {
  let type = null
  const closer = []
  eachField(bytes, 'Kademlia message', {
    onVarint: (field, v) => { if (field === 1) type = v },
    onBytes: (field, peer) => {
      if (field !== 8) return
      // Peer { id = 1; addrs = 2; connection = 3 }: the id comes first.
      const [, p1] = varint(peer, 0)
      const [idLen, p2] = varint(peer, p1)
      closer.push(peerIdFromMultihashBytes(peer.subarray(p2, p2 + idLen)))
    }
  })
  return { type, closer }
}

function peerIdFromMultihashBytes (bytes) {
  // base58btc of the multihash is the peer id text.
  const ALPHA = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
  let n = BigInt('0x' + Buffer.from(bytes).toString('hex'))
  let s = ''
  while (n > 0n) { s = ALPHA[Number(n % 58n)] + s; n /= 58n }
  for (const b of bytes) { if (b === 0) s = '1' + s; else break }
  return s
}

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(15000) })
    return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
  },
  // A further connection, so that identify runs again on it.
  async redial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { force: true, signal: AbortSignal.timeout(15000) })
    return { peer: conn.remotePeer.toString() }
  },
  // Whether js holds a connection to peer.
  async connected ({ peer }) {
    return { connected: node.getConnections(peerIdFromString(peer)).length > 0 }
  },
  // Identifies peer afresh over a connection js holds: the listen
  // addresses it reports now.
  async identify ({ peer }) {
    const [conn] = node.getConnections(peerIdFromString(peer))
    if (conn === undefined) throw new Error('not connected')
    const result = await node.services.identify.identify(conn, { signal: AbortSignal.timeout(10000) })
    return { listenAddrs: result.listenAddrs.map((a) => a.toString()) }
  },
  // The protocols the peer listed in its last identify.
  async protocols ({ peer }) {
    const p = await node.peerStore.get(peerIdFromString(peer))
    return { protocols: p.protocols }
  },
  // Our addresses and whether AutoNAT has verified each.
  async verified () {
    const addrs = node.services.internals.components.addressManager.getAddressesWithMetadata()
    return { addrs: addrs.map((a) => ({ addr: a.multiaddr.toString(), verified: a.verified === true })) }
  },
  // What js's AutoNAT has heard so far about each address it is still
  // verifying (an address drops out once confirmed).
  async autonat_results () {
    const results = []
    for (const [addr, r] of node.services.autonat.dialResults.entries()) {
      results.push({ addr, success: r.success, failure: r.failure })
    }
    return { results }
  },
  // One FIND_NODE for key (a peer id) sent straight to peer over a
  // Kademlia stream of its own.
  async find_node ({ peer, key }) {
    const stream = await node.dialProtocol(peerIdFromString(peer), KAD, { signal: AbortSignal.timeout(10000) })
    const id = peerIdFromString(key).toMultihash().bytes
    const body = [0x08, 0x04, 0x12, ...encodeVarint(id.length), ...id]  // type = FIND_NODE, key
    const answer = readOne(stream)
    stream.send(Uint8Array.from([...encodeVarint(body.length), ...body]))
    const result = kadAnswer(await answer)
    await stream.close()
    return result
  }
}

serveCommands(node, commands)
