// Paired request round trips per second, the time to answer GET /status next
// to a paired round trip, and idle memory per connection, measured against
// the built bridge binary; with --floor, the round trips and idle memory of
// that server (bench/ws_floor.cpp) first, printed beside the bridge's with
// the bridge's ratio to them.
//
//   node bench/node/server_bench.js --floor build/release/ws_floor build/release/vantorel-bridge
//   node bench/node/server_bench.js /usr/lib/wine/wine64 vantorel-bridge.exe
//
// Run it through bench/server_bench.sh, which gives it a network namespace
// of its own so that port 8722 is free.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const WebSocket = require('ws');

const args = process.argv.slice(2);
const FLOOR = args[0] === '--floor' ? args.splice(0, 2)[1] : null;
const BRIDGE = args[0] || 'build/release/vantorel-bridge';
const BRIDGE_ARGS = args.slice(1);
const URL = 'ws://127.0.0.1:8722';
const SECONDS = Number(process.env.BENCH_SECONDS || 5);

function startBridge(program = BRIDGE, programArgs = BRIDGE_ARGS) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const proc = spawn(program, programArgs, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Pairing token:  (\d{6})\r?\n/); // CRLF on Windows
      if (m && out.split('\n').length > 6) {
        resolve({ proc, token: m[1], bannerMs: Number(process.hrtime.bigint() - t0) / 1e6 });
      }
    });
    proc.on('exit', (code) => reject(new Error(`bridge exited with ${code}`)));
  });
}

function pair(token) {
  return new Promise((resolve, reject) => {
    const connect = () => {
      const ws = new WebSocket(URL, { perMessageDeflate: false });
      ws.once('error', (e) => (e.code === 'ECONNREFUSED' ? setTimeout(connect, 20) : reject(e)));
      ws.once('open', () => {
        ws.send(JSON.stringify({ type: 'hello', token }));
        ws.once('message', (m) => {
          if (JSON.parse(m).type !== 'hello_ok') reject(new Error(`pairing failed: ${m}`));
          resolve(ws);
        });
      });
    };
    connect();
  });
}

// Each connection keeps `window` requests in flight; a round trip is one
// request answered. Window 1 is strict request-reply.
async function roundTrips(conns, window, pid) {
  const request = JSON.stringify({ type: 'bench_ping' });
  let answered = 0;
  let running = true;
  for (const ws of conns) {
    ws.removeAllListeners('message');
    ws.on('message', () => {
      answered++;
      if (running) ws.send(request);
    });
  }
  await new Promise((r) => setTimeout(r, 500)); // settle
  for (const ws of conns) for (let i = 0; i < window; i++) ws.send(request);
  await new Promise((r) => setTimeout(r, 500)); // warm up
  const start = answered;
  const cpu0 = cpuSeconds(pid);
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const n = answered - start;
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = (cpuSeconds(pid) - cpu0) / secs;
  running = false;
  await new Promise((r) => setTimeout(r, 300)); // drain
  return { rate: n / secs, cpu };
}

function percentiles(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { p50: at(0.5), p99: at(0.99) };
}

// Microseconds for each of `n` strict request-reply round trips on one
// paired connection.
async function pairedLatencies(ws, n) {
  ws.removeAllListeners('message');
  const request = JSON.stringify({ type: 'bench_ping' });
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await new Promise((resolve) => {
      ws.once('message', resolve);
      ws.send(request);
    });
    out.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  return out;
}

// Microseconds for each of `n` GET /status, one after the other, each on a
// connection of its own as a browser's is (the bridge closes after answering):
// from the connect to the whole body.
async function statusLatencies(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: 8722, path: '/status', agent: false }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => (res.statusCode === 200 && body.includes('"version"') ? resolve() : reject(new Error(body))));
      }).on('error', reject);
    });
    out.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  return out;
}

// CPU seconds the bridge has used so far (user + system).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]);
}

// Resident memory per idle paired connection, over 1000 of them.
async function idleKiB(proc, token) {
  const before = rssKiB(proc.pid);
  const idle = [];
  for (let i = 0; i < 1000; i++) idle.push(await pair(token));
  await new Promise((r) => setTimeout(r, 1000));
  const after = rssKiB(proc.pid);
  for (const ws of idle) ws.terminate();
  return { before, after, per: (after - before) / 1000 };
}

// The round trips the table reports, on one server.
async function allRoundTrips(proc, token) {
  const one = [await pair(token)];
  const hundred = [];
  for (let i = 0; i < 100; i++) hundred.push(await pair(token));
  const results = {};
  results['1 connection, window 1'] = await roundTrips(one, 1, proc.pid);
  results['1 connection, window 16'] = await roundTrips(one, 16, proc.pid);
  results['100 connections, window 1'] = await roundTrips(hundred, 1, proc.pid);
  return { one, hundred, results };
}

// The floor's figures, its process ended before the bridge starts.
async function measureFloor() {
  const { proc, token } = await startBridge(FLOOR, []);
  try {
    const { one, hundred, results } = await allRoundTrips(proc, token);
    for (const ws of [...one, ...hundred]) ws.terminate();
    await new Promise((r) => setTimeout(r, 500));
    return { results, memory: await idleKiB(proc, token) };
  } finally {
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGINT');
    await exited;
  }
}

async function main() {
  const floor = FLOOR ? await measureFloor() : null;
  const { proc, token, bannerMs } = await startBridge();
  console.log(`start to banner: ${Math.round(bannerMs)} ms`);
  try {
    const { one, hundred, results } = await allRoundTrips(proc, token);
    // Interleaved in rounds, so both see the same machine.
    const paired = [];
    const status = [];
    for (let round = 0; round < 10; round++) {
      paired.push(...(await pairedLatencies(one[0], 500)));
      status.push(...(await statusLatencies(500)));
    }
    for (const ws of [...one, ...hundred]) ws.terminate();
    await new Promise((r) => setTimeout(r, 500));

    const memory = await idleKiB(proc, token);
    for (const [name, r] of Object.entries(results)) {
      let line = `round trips/s, ${name}: ${Math.round(r.rate)} (bridge CPU ${Math.round(r.cpu * 100)}%)`;
      if (floor) {
        const f = floor.results[name];
        line += `; floor ${Math.round(f.rate)} (CPU ${Math.round(f.cpu * 100)}%), ratio ${(r.rate / f.rate).toFixed(2)}`;
      }
      console.log(line);
    }
    for (const [name, samples] of [['paired round trip', paired], ['GET /status, new connection', status]]) {
      const { p50, p99 } = percentiles(samples);
      console.log(`${name}: p50 ${p50.toFixed(0)} us, p99 ${p99.toFixed(0)} us (${samples.length} samples)`);
    }
    console.log(`resident memory: ${memory.before} KiB before, ${memory.after} KiB with 1000 paired idle connections`);
    let line = `per idle paired connection: ${memory.per.toFixed(1)} KiB`;
    if (floor) line += `; floor ${floor.memory.per.toFixed(1)} KiB`;
    console.log(line);
  } finally {
    proc.kill('SIGINT');
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
