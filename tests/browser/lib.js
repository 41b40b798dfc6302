// What the browser tests share: the Chromium to drive, and the children
// (the bridge, the device simulators) they start and read.
'use strict';
const { spawn, execFileSync } = require('child_process');
const readline = require('readline');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('no Chromium on PATH; set CHROMIUM');
}

// Chromium's switches for a test: nothing of its own goes out, and the page
// at `publicPort` on 127.0.0.1 stands for a site on the internet, to which
// Chromium applies its local network access checks.
function chromiumArgs(publicPort) {
  return ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    `--ip-address-space-overrides=127.0.0.1:${publicPort}=public`];
}

// Starts a child and resolves with it once `pattern` shows on a stdout line;
// `lines` keeps every line it printed. Its standard input stays open.
function start(cmd, args, pattern, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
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

module.exports = { findChromium, chromiumArgs, start };
