// A real browser against the built bridge: headless Chromium loads a small
// page from a local web server; the page pairs, lists the devices, opens a
// Ruida link to the simulator and streams a job.
//   node tests/browser/browser_test.js   (env: VB_BRIDGE, VB_TOOLS, CHROMIUM)
'use strict';
const assert = require('assert');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const BRIDGE = process.env.VB_BRIDGE || 'build/test/vantorel-bridge';
const SIM = path.join(process.env.VB_TOOLS || 'build/test/tools', 'ruida_sim');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('no Chromium on PATH; set CHROMIUM');
}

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

// Starts a child and resolves with it once `pattern` shows on a stdout line.
function start(cmd, args, pattern) {
  return new Promise((resolve, reject) => {
    const proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on('line', (line) => {
      lines.push(line);
      const m = line.match(pattern);
      if (m) resolve({ proc, lines, match: m });
    });
    proc.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}`)));
  });
}

async function main() {
  const sim = await start(SIM, ['udp'], /^ready udp/);
  const bridge = await start(BRIDGE, [], /Pairing token: {2}(\d{6})/);
  const token = bridge.match[1];
  const page_html = fs.readFileSync(path.join(__dirname, 'page.html'));
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page_html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));

  const raw = job(200); // 2600 bytes: three datagrams
  const file = Buffer.from(raw.map(swizzleByte));
  const browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    const url = `http://127.0.0.1:${server.address().port}/?token=${token}&job=${encodeURIComponent(file.toString('base64'))}`;
    await page.goto(url);
    await page.waitForFunction(() => window.finished, null, { timeout: 30000 });
    const received = await page.evaluate(() => window.received);
    const types = received.map((m) => m.type);
    assert.deepStrictEqual(received[0], { type: 'hello_ok', version: '0.2.0' });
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
    console.log(`ok: ${received.length} messages, ${types.join(' ')}`);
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
