// Headless Chromium (Debian's package) driven with playwright-core, for the
// tests of the node's HTML pages. Commands arrive as JSON lines on stdin
// ({id, cmd, ...}); answers ({id, ok, ...}) and events leave as JSON lines
// on stdout. The first line is {event: "ready", browser: true|false}.
import { createInterface } from 'node:readline'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const executablePath = process.env.KOVRA_CHROMIUM || '/usr/bin/chromium'

// The machine has no outside network: everything Chromium would fetch for
// itself (updates, sync, field trials, QUIC probes) is switched off.
const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage']

const profile = mkdtempSync(join(tmpdir(), 'kovra-chromium-'))
let context
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: flags, viewport: { width: 1100, height: 800 }
  })
} catch (e) {
  out({ event: 'ready', browser: false, error: String(e && e.message ? e.message : e) })
  rmSync(profile, { recursive: true, force: true })
  process.exit(0)
}
const page = context.pages()[0] || await context.newPage()
const pageErrors = []
const dialogs = []
page.on('pageerror', (e) => pageErrors.push(String(e.message || e)))
page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss() })

// Once, whichever of exit, end of input or SIGTERM comes first.
let finishing
function finish () {
  finishing ??= (async () => {
    await context.close().catch(() => {})
    rmSync(profile, { recursive: true, force: true, maxRetries: 5 })
  })()
  return finishing
}

const commands = {
  async open ({ url }) {
    await page.goto(url, { waitUntil: 'load' })
    return {}
  },
  // Waits until the element's text contains `contains` (or exists, when
  // `contains` is absent); returns its text.
  async wait_text ({ selector, contains, timeout_ms }) {
    await page.waitForFunction(([sel, want]) => {
      const e = document.querySelector(sel)
      return e !== null && (want === undefined || e.textContent.includes(want))
    }, [selector, contains], { timeout: timeout_ms || 30000, polling: 100 })
    return { text: await page.textContent(selector) }
  },
  async click ({ selector }) {
    await page.click(selector)
    return {}
  },
  // Evaluates a function body in the page; its return value comes back as
  // `value`.
  async evaluate ({ body }) {
    return { value: await page.evaluate(new Function(body)) }
  },
  async screenshot ({ path }) {
    await page.screenshot({ path, fullPage: true })
    return {}
  },
  async errors () {
    return { page_errors: pageErrors, dialogs }
  },
  async exit () {
    await finish()
    setTimeout(() => process.exit(0), 10)
    return {}
  }
}

out({ event: 'ready', browser: true, version: context.browser() ? context.browser().version() : '' })
const rl = createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  let msg
  try { msg = JSON.parse(line) } catch { return }
  try {
    const result = await commands[msg.cmd](msg)
    out({ id: msg.id, ok: true, ...result })
  } catch (e) {
    out({ id: msg.id, ok: false, error: String(e && e.message ? e.message : e) })
  }
})
rl.on('close', async () => { await finish(); process.exit(0) })
process.on('SIGTERM', async () => { await finish(); process.exit(0) })
