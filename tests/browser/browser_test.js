// A real browser against the built bridge: headless Chromium loads a small
// page from a local web server that Chromium treats as a public site, as the
// web app is; with the user's permission for apps on this device, the page
// reads the bridge's status across origins, pairs, lists the devices, opens a
// Ruida link to the simulator and streams a job. Without the permission, and
// with the bridge stopped, the page can tell the cases apart. A person's view
// of the bridge's own page is screenshot, and a page on a rebound name
// reaches nothing.
//   node tests/browser/browser_test.js   (env: VB_VERSION, VB_BRIDGE, VB_TOOLS, CHROMIUM, VB_SCREENSHOT)
'use strict';
const assert = require('assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { findChromium, chromiumArgs, start } = require('./lib');

const BRIDGE = process.env.VB_BRIDGE || 'build/test/vantorel-bridge';
const SIM = path.join(process.env.VB_TOOLS || 'build/test/tools', 'ruida_sim');
const SCREENSHOT = process.env.VB_SCREENSHOT || path.join(os.tmpdir(), 'vantorel-bridge-page.png');
// The version the build gives the bridge (tests/CMakeLists.txt passes it on).
const VERSION = process.env.VB_VERSION;
assert.ok(VERSION, 'VB_VERSION is not set');
const STATUS = { name: 'Vantorel Bridge', version: VERSION };

function swizzleByte(b) {
  b ^= b >> 7;
  b ^= (b << 7) & 0xff;
  b ^= b >> 7;
  b ^= 0x88;
  return (b + 1) & 0xff;
}

// A raw command stream of rapid moves (D9 10 02, two 35-bit numbers).
function job(moves) {
  const out = [];
  for (let i = 0; i < moves; i++) {
    out.push(0xd9, 0x10, 0x02);
    for (const v of [i * 1000, i * 500]) for (let shift = 28; shift >= 0; shift -= 7) out.push((v >> shift) & 0x7f);
  }
  return Buffer.from(out);
}

// What the web app can learn before pairing, in this order: the loopback
// permission's state (asked first: a blocked request can change it), then
// whether the status fetch and a WebSocket get through.
async function probe() {
  const permission = (await navigator.permissions.query({ name: 'loopback-network' })).state;
  const status = await fetch('http://127.0.0.1:8722/status').then((res) => res.json(), (e) => `failed: ${e.message}`);
  const ws = await new Promise((resolve) => {
    const socket = new WebSocket('ws://127.0.0.1:8722');
    socket.onopen = () => { socket.close(); resolve('open'); };
    socket.onerror = () => resolve('failed');
  });
  return { permission, status, ws };
}

async function pairsAfterStatus(context, pageUrl, token, sim, raw) {
  const page = await context.newPage();
  const file = Buffer.from(raw.map(swizzleByte));
  await page.goto(`${pageUrl}/?token=${token}&job=${encodeURIComponent(file.toString('base64'))}`);
  await page.waitForFunction(() => window.finished, null, { timeout: 30000 });
  assert.deepStrictEqual(await page.evaluate(() => window.bridgeStatus), STATUS);
  const received = await page.evaluate(() => window.received);
  const types = received.map((m) => m.type);
  assert.deepStrictEqual(received[0], { type: 'hello_ok', version: VERSION });
  assert.strictEqual(types[1], 'devices');
  assert.ok(Array.isArray(received[1].serial) && Array.isArray(received[1].usb));
  assert.strictEqual(types[2], 'opened');
  assert.strictEqual(types[types.length - 1], 'ruida_job_done', JSON.stringify(received));
  const progress = received.filter((m) => m.type === 'ruida_progress');
  assert.deepStrictEqual(progress.map((m) => [m.sent, m.total]).slice(0, 2), [[988, 2600], [1976, 2600]]);
  // The simulator got the job's raw commands, whole and in order.
  await new Promise((r) => setTimeout(r, 200));
  const payloads = sim.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l).raw).join('');
  assert.strictEqual(payloads, raw.toString('hex'));
  console.log(`ok: status, then ${received.length} messages, ${types.join(' ')}`);
  return page;
}

// Not yet asked (headless Chromium dismisses the prompt) and denied: both the
// status fetch and the WebSocket are blocked, and the permission says why.
async function withoutPermission(browser, pageUrl) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${pageUrl}/blank`);
  const asked = await page.evaluate(probe);
  assert.deepStrictEqual(asked, { permission: 'prompt', status: 'failed: Failed to fetch', ws: 'failed' });
  const cdp = await context.newCDPSession(page);
  const { targetInfo } = await cdp.send('Target.getTargetInfo');
  await cdp.send('Browser.setPermission', {
    permission: { name: 'loopback-network' }, setting: 'denied', origin: pageUrl,
    browserContextId: targetInfo.browserContextId,
  });
  const denied = await page.evaluate(probe);
  assert.deepStrictEqual(denied, { permission: 'denied', status: 'failed: Failed to fetch', ws: 'failed' });
  await context.close();
  console.log('ok: without the permission the status and the WebSocket are blocked');
}

// The bridge's own page as a person sees it; nothing on it comes from elsewhere.
async function pageForAPerson(browser, token) {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const res = await page.goto('http://127.0.0.1:8722/');
  assert.strictEqual(res.status(), 200);
  await page.screenshot({ path: SCREENSHOT, fullPage: true });
  const text = await page.innerText('body');
  for (const part of ['Vantorel Bridge', `Version ${VERSION}`, 'running on this computer',
    'Laser → Control', 'never on this page', 'Apps on device', 'Safari', 'Brave'])
    assert.ok(text.includes(part), `page lacks ${part}: ${text}`);
  assert.ok(!text.includes(token), 'the page shows the token');
  assert.ok(requests.every((u) => u.startsWith('http://127.0.0.1:8722/')), requests.join(' '));
  await page.close();
  console.log(`ok: the bridge's page (screenshot ${SCREENSHOT})`);
}

// A page whose own name now resolves to 127.0.0.1 is same-origin with the
// bridge in the browser's eyes; the Host check leaves it nothing to read.
async function reboundName(browser) {
  const page = await browser.newPage();
  const res = await page.goto('http://rebind.test:8722/status');
  assert.strictEqual(res.status(), 421);
  const got = await page.evaluate(async () => {
    const status = await fetch('/status').then(async (r) => `${r.status} ${await r.text()}`);
    const ws = await new Promise((resolve) => {
      const socket = new WebSocket('ws://rebind.test:8722');
      socket.onopen = () => resolve('open');
      socket.onerror = () => resolve('failed');
    });
    return { status, ws };
  });
  assert.deepStrictEqual(got, { status: '421 misdirected request\n', ws: 'failed' });
  await page.close();
  console.log('ok: a rebound name gets 421 for the status and the upgrade');
}

async function main() {
  const sim = await start(SIM, ['udp'], /^ready udp/);
  const bridge = await start(BRIDGE, [], /Pairing token: {2}(\d{6})/);
  const token = bridge.match[1];
  const page_html = fs.readFileSync(path.join(__dirname, 'page.html'));
  // /blank: a page of the same site that asks nothing by itself.
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(req.url === '/blank' ? '<!doctype html><title>blank</title>' : page_html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const pageUrl = `http://127.0.0.1:${port}`;

  const browser = await chromium.launch({
    executablePath: findChromium(),
    // The test page stands for the web app on the internet.
    args: [...chromiumArgs(port), '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
  });
  try {
    const allowed = await browser.newContext();
    await allowed.grantPermissions(['local-network-access']);
    const page = await pairsAfterStatus(allowed, pageUrl, token, sim, job(200)); // 2600 bytes: three datagrams
    await withoutPermission(browser, pageUrl);
    await pageForAPerson(browser, token);
    await reboundName(browser);
    // Allowed, but the bridge is not running: only the fetch fails.
    bridge.proc.kill('SIGINT');
    await new Promise((r) => bridge.proc.once('exit', r));
    const stopped = await page.evaluate(probe);
    assert.deepStrictEqual(stopped, { permission: 'granted', status: 'failed: Failed to fetch', ws: 'failed' });
    console.log('ok: with the bridge stopped, the permission is granted and the fetch fails');
  } finally {
    await browser.close();
    server.close();
    bridge.proc.kill('SIGINT');
    sim.proc.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
