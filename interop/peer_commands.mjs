// What every js test peer shares: the JSON-lines protocol with the C++ side.
// Commands arrive one JSON object a line on stdin ({id, cmd, ...}); every
// answer ({id, ok, ...} or {id, ok: false, error}) and every event
// ({event, ...}) leaves as one JSON line on stdout.
//
// Import this module before libp2p: its top level runs first, so the
// polyfill below is in place before any libp2p module is evaluated.

import { createInterface } from 'node:readline'

// Older Node releases lack Promise.withResolvers, which libp2p calls.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

export const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

// Announces the node as ready and answers commands until stdin closes.
// Every peer understands `exit`; a peer's own commands come beside it.
export function serveCommands (node, commands) {
  const all = {
    async exit () {
      await node.stop()
      setTimeout(() => process.exit(0), 10)
      return {}
    },
    ...commands
  }
  out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

  const rl = createInterface({ input: process.stdin })
  rl.on('line', async (line) => {
    let msg
    try { msg = JSON.parse(line) } catch { return }
    try {
      const result = await all[msg.cmd](msg)
      out({ id: msg.id, ok: true, ...result })
    } catch (e) {
      out({ id: msg.id, ok: false, error: String(e && e.message ? e.message : e) })
    }
  })
  rl.on('close', () => process.exit(0))
}
