// A page guessing the pairing token from many rotating origins, measured
// against the built bridge binary:
//  - attempts answered per second, and the bridge's CPU, while the guessing runs;
//  - the console lines the bridge writes meanwhile;
//  - what a real pairing (the right token, the app's own origin) meets meanwhile;
//  - how long after the guessing stops the right token pairs;
//  - guesses looked at per second, and so the expected time to find the
//    token, for a guesser with distinct tokens from rotating origins, and for
//    one that sends each origin's token twice (a repeat must buy nothing);
//  - resident memory after 40,000 failed attempts with distinct long origins.
//
//   node bench/node/pairing_bench.js build/release/vantorel-bridge
//
// Run it through bench/pairing_bench.sh, which gives it a network namespace
// of its own so that port 8722 is free. BENCH_SECONDS sets the guessing time,
// BENCH_WORKERS the attempts under way at once (64), BENCH_RATE a most for
// the guessing's attempts a second (none; a browser's page reaches about 30,
// one connection opening at a time), and BENCH_GUESSING_ONLY=1 leaves out all
// but the first measurement.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const WebSocket = require('ws');

const BRIDGE = process.argv[2] || 'build/release/vantorel-bridge';
const URL = 'ws://127.0.0.1:8722';
const SECONDS = Number(process.env.BENCH_SECONDS || 10);
const WORKERS = Number(process.env.BENCH_WORKERS || 64);
const RATE = Number(process.env.BENCH_RATE || 0);
const APP = 'http://localhost:5173';

function startBridge() {
  return new Promise((resolve, reject) => {
    const proc = spawn(BRIDGE, [], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const log = [];
    proc.stderr.on('data', (d) => log.push(String(d)));
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Pairing token:  (\d{6})\n/);
      if (m && out.split('\n').length > 6) setTimeout(() => resolve({ proc, token: m[1], log }), 200);
    });
    proc.on('exit', (code) => reject(new Error(`bridge exited with ${code}`)));
  });
}

// One attempt on a connection of its own; resolves with the reply's type and
// the time it took, in seconds.
function attempt(origin, token) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const ws = new WebSocket(URL, { origin, perMessageDeflate: false });
    let settled = false;
    const done = (type) => {
      if (settled) return;
      settled = true;
      ws.terminate();
      resolve({ type, seconds: Number(process.hrtime.bigint() - t0) / 1e9 });
    };
    ws.once('error', () => done('failed'));
    // Closed unanswered: the bridge holds at most 32 unpaired connections
    // and closes the oldest when a new one comes.
    ws.once('close', () => done('failed'));
    ws.once('open', () => ws.send(JSON.stringify({ type: 'hello', token })));
    ws.once('message', (m) => done(JSON.parse(m).type === 'hello_ok' ? 'paired' : 'refused'));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function rssKiB(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);
}

// `count` wrong guesses (or for `seconds`), each from an origin of its own.
async function guess(token, { seconds, count, originOf }) {
  const wrong = String((Number(token) + 1) % 1000000).padStart(6, '0');
  const start = Date.now();
  const deadline = seconds ? start + seconds * 1000 : Infinity;
  let next = 0;
  let answered = 0;
  const worker = async () => {
    while (Date.now() < deadline && (count === undefined || next < count)) {
      const i = next++;
      if (RATE) await sleep(start + (i / RATE) * 1000 - Date.now());
      const r = await attempt(originOf(i), wrong);
      if (r.type !== 'failed') answered++;
    }
  };
  await Promise.all(Array.from({ length: WORKERS }, worker));
  return answered;
}

// Wrong guesses looked at per second from rotating origins. Every other
// attempt carries the right token and pairs when it is looked at, which
// spends nothing; the others are distinct wrong tokens, each from an origin
// of its own, sent `times` times in a row. An attempt looked at is then as
// likely to be either, so the pairings count the wrong guesses looked at (a
// count of few events: the figure is good to about 1 / sqrt(count)).
// Measured after `warmup` seconds of the same guessing have spent the burst.
async function lookedAt(token, { warmup, seconds, times }) {
  const start = Date.now();
  const deadline = start + (warmup + seconds) * 1000;
  let next = 0;
  let paired = 0;
  const worker = async () => {
    while (Date.now() < deadline) {
      const i = next++;
      const origin = `https://l${i}.evil.example`;
      if (i % 2 === 0) {
        const r = await attempt(origin, token);
        if (r.type === 'paired' && Date.now() - start >= warmup * 1000) paired++;
        continue;
      }
      const wrong = String((Number(token) + 1 + i) % 1000000).padStart(6, '0');
      for (let k = 0; k < times; k++) await attempt(origin, wrong);
    }
  };
  await Promise.all(Array.from({ length: WORKERS }, worker));
  return { paired, rate: paired / seconds };
}

async function main() {
  // Guessing, with a real pairing tried once a second meanwhile.
  let { proc, token, log } = await startBridge();
  const probes = [];
  let probing = true;
  const prober = (async () => {
    while (probing) {
      probes.push(await attempt(APP, token));
      await sleep(1000);
    }
  })();
  const cpu0 = cpuSeconds(proc.pid);
  const t0 = Date.now();
  const answered = await guess(token, { seconds: SECONDS, originOf: (i) => `https://g${i}.evil.example` });
  const secs = (Date.now() - t0) / 1000;
  const cpu = (cpuSeconds(proc.pid) - cpu0) / secs;
  probing = false;
  await prober;
  // The guessing has stopped: the first real pairing that gets through.
  const t1 = Date.now();
  let after;
  while ((after = await attempt(APP, token)).type !== 'paired') await sleep(100);
  const waited = (Date.now() - t1) / 1000;
  proc.kill('SIGINT');
  // Its log whole, the lines written at the stop included.
  await new Promise((r) => proc.once('close', r));
  const lines = log.join('').split('\n').filter((l) => l);
  const warnings = lines.filter((l) => l.includes('refused for every origin')).length;

  console.log(`guessing from rotating origins: ${Math.round(answered / secs)} attempts answered/s ` +
              `over ${secs.toFixed(1)} s, bridge CPU ${Math.round(cpu * 100)}%`);
  const paired = probes.filter((p) => p.type === 'paired');
  const worst = Math.max(...probes.map((p) => p.seconds));
  console.log(`real pairing during the guessing: ${paired.length} of ${probes.length} paired; ` +
              `slowest answer ${worst.toFixed(3)} s`);
  console.log(`after the guessing stopped: paired after ${waited.toFixed(2)} s (${after.seconds.toFixed(3)} s for the attempt)`);
  console.log(`warnings about refusing every origin: ${warnings}`);
  console.log(`console lines written: ${lines.length} (${(lines.length / secs).toFixed(1)}/s over the guessing), ` +
              `${lines.filter((l) => l.includes('pairing refused')).length} about refused pairings`);
  if (process.env.BENCH_GUESSING_ONLY) return;

  // The expected time to find the token: half the 10^6 tokens at the rate
  // guesses are looked at once the burst is spent (a fresh bridge each).
  for (const times of [1, 2]) {
    ({ proc, token } = await startBridge());
    const seconds = SECONDS * 9;
    const { paired, rate } = await lookedAt(token, { warmup: 5, seconds, times });
    proc.kill('SIGINT');
    await new Promise((r) => proc.once('exit', r));
    console.log(`wrong guesses looked at from rotating origins, each sent ${times}x: ` +
                `${rate.toFixed(3)}/s (${paired} pairings in ${seconds} s); expected time to find the token ` +
                `at that rate: ${(5e5 / rate / 86400).toFixed(0)} days`);
  }

  // Memory: 40,000 failed attempts with distinct origins of 7000 bytes.
  ({ proc, token } = await startBridge());
  const before = rssKiB(proc.pid);
  const pad = 'x'.repeat(7000);
  await guess(token, { count: 40000, originOf: (i) => `https://${pad}${i}.evil.example` });
  await sleep(500);
  const grown = rssKiB(proc.pid);
  proc.kill('SIGINT');
  console.log(`resident memory: ${before} KiB before, ${grown} KiB after 40,000 failed attempts ` +
              `from distinct 7 KB origins (+${((grown - before) / 1024).toFixed(1)} MiB)`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
