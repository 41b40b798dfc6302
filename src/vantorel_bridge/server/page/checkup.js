// The check-up: a person pairs this page with the token from the bridge's
// window and tries each device over the bridge's WebSocket, with the same
// messages as the web app and nothing more. Every message is shown as it came.
//
// Each device has a connection of its own, as each machine of the web app
// does: "close" closes every device of its connection, and closing the serial
// port must not put out the galvo board's pointer. The token is kept only
// while those connections pair. It is never stored, never written to the
// page or its log, never put in the address.
'use strict';

const BRIDGE = `ws://${location.host}`;
// The bridge answers a position read with nothing when the controller does
// not answer. By then it has asked for each register three times 3 s over the
// network, and for 0.4 s over USB.
const POSITION_WAIT_S = { udp: 20, serial: 3 };
const RECEIVED_MAX = 16 * 1024; // bytes kept for the received views
const LOG_MAX = 500; // messages kept in the log

const $ = (id) => document.getElementById(id);

// What to do, for the failures whose texts say little to a person.
const HINTS = [
  [/^bad token$/, 'Type the six digits after "Pairing token:" in the bridge\'s window; every start of the ' +
    'bridge draws new ones. After five wrong tokens the bridge refuses this page for five minutes.'],
  [/Permission denied/i, 'On Linux join the dialout group (sudo usermod -aG dialout $USER) and log in again.'],
  [/busy|Access is denied/i, 'A port has one owner at a time: another program, another tab, or another ' +
    'part of this check-up has it open. Close it there first.'],
  [/Invalid argument/i, 'Choose a bit rate the port takes, such as 115200.'],
  [/No such file|cannot find the file/i, 'There is no port by that name: it was unplugged, or the name is ' +
    'mistyped. List the devices again.'],
  [/device disconnected/, 'The port went away: its cable came out or the device was switched off.'],
  [/did not acknowledge/, 'Check the controller\'s IP address (on its panel), that this computer is on the ' +
    'same network, and that no firewall drops UDP to port 50200 or from it to port 40200.'],
  [/Address already in use|Only one usage/i, 'Another program (LightBurn, RDWorks) or a second tab holds ' +
    'UDP port 40200: close it there.'],
  [/insufficient permissions/i, 'On Linux install the udev rule 60-vantorel-bridge.rules in ' +
    '/etc/udev/rules.d/ and plug the board in again.'],
];

function withHint(text) {
  const hint = HINTS.find(([pattern]) => pattern.test(text));
  return hint ? `${text}\n${hint[1]}` : text;
}

// A line of the page that says where a thing stands: idle, busy, ok or bad.
function say(element, kind, text) {
  element.dataset.state = kind;
  element.textContent = text;
}

// ---- The log of every message ----

const logList = $('log');

function log(link, direction, text) {
  const item = document.createElement('li');
  item.dataset.direction = direction;
  const time = new Date().toISOString().slice(11, 23);
  item.textContent = `${time} ${link} ${direction === 'sent' ? '→' : '←'} ${text}`;
  logList.append(item);
  while (logList.childElementCount > LOG_MAX) logList.firstElementChild.remove();
  logList.scrollTop = logList.scrollHeight;
}
$('log-clear').addEventListener('click', () => logList.replaceChildren());

// ---- Bytes ----

function toBase64(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

function fromBase64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

// "24 49 0a", "24490A" or "0x24, 0x49": the bytes; nothing for other text.
function parseHex(text) {
  const digits = text.replace(/0x/gi, '').replace(/[\s,:]/g, '');
  if (!/^([0-9a-f]{2})*$/i.test(digits)) return null;
  return Uint8Array.from(digits.match(/../g) || [], (pair) => parseInt(pair, 16));
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');

// ---- A paired connection to the bridge ----

class Link {
  constructor(name) {
    this.name = name;
    this.ws = null;
    this.paired = false;
    this.onmessage = () => {};
    this.onlost = () => {};
  }

  // Resolves with nothing once paired, or with why not.
  pair(token) {
    this.ws?.close();
    this.paired = false;
    const ws = new WebSocket(BRIDGE);
    this.ws = ws;
    sayHello(this, ws, token);
    return new Promise((resolve) => {
      let refusal = null;
      ws.onmessage = (event) => {
        if (ws !== this.ws) return;
        log(this.name, 'received', event.data);
        const msg = JSON.parse(event.data);
        if (this.paired) return this.onmessage(msg);
        if (msg.type === 'hello_ok') {
          this.paired = true;
          resolve(null);
        } else if (msg.type === 'error') {
          refusal = msg.message;
        }
      };
      ws.onclose = (event) => {
        if (ws !== this.ws) return;
        const reason = event.reason ? ` "${event.reason}"` : '';
        log(this.name, 'received', `(the connection closed, code ${event.code}${reason})`);
        this.ws = null;
        if (!this.paired) {
          resolve(refusal || 'the bridge did not answer: is it still running?');
        } else {
          this.paired = false;
          this.onlost();
        }
      };
    });
  }

  send(msg) {
    if (!this.paired) return;
    const text = JSON.stringify(msg);
    log(this.name, 'sent', text);
    this.ws.send(text);
  }
}

// On a function of its own, so that only this one listener holds the token,
// and only until it has sent it.
function sayHello(link, ws, token) {
  ws.addEventListener('open', () => {
    log(link.name, 'sent', '{"type":"hello","token":"(as typed)"}');
    ws.send(JSON.stringify({ type: 'hello', token }));
  }, { once: true });
}

// ---- A device: its connection, its state and its last answer ----

class Device {
  constructor(key, name) {
    this.link = new Link(name);
    this.state = $(`${key}-state`);
    this.answer = $(`${key}-answer`);
    this.controls = $(`${key}-controls`);
    this.link.onlost = () => this.lost();
  }

  paired() {
    this.controls.disabled = false;
    say(this.state, 'idle', 'Paired, closed');
    say(this.answer, 'idle', '');
  }

  lost() {
    this.unpaired('Connection lost', 'The bridge stopped or restarted: pair again with the token in its window.');
  }

  unpaired(state, why) {
    this.isOpen = false;
    this.controls.disabled = true;
    say(this.state, 'bad', state);
    say(this.answer, 'bad', why);
  }

  // The replies that every device gets alike; false for any other.
  common(msg) {
    if (msg.type === 'error') {
      say(this.answer, 'bad', withHint(msg.message));
      if (this.opening) {
        this.isOpen = false;
        say(this.state, 'bad', 'Closed: it did not open');
      }
    } else if (msg.type === 'closed') {
      this.isOpen = false;
      say(this.state, 'idle', `Closed: ${msg.reason}`);
      if (msg.reason === 'closed by request') say(this.answer, 'idle', '');
      else say(this.answer, 'bad', withHint(msg.reason));
    } else {
      return false;
    }
    this.opening = false;
    return true;
  }

  open(msg, what) {
    this.opening = true;
    say(this.state, 'busy', `Opening ${what}…`);
    say(this.answer, 'busy', '');
    this.link.send({ type: 'open', ...msg });
  }

  opened(text) {
    this.opening = false;
    this.isOpen = true;
    say(this.state, 'ok', text);
    say(this.answer, 'ok', 'Opened.');
  }

  close() {
    this.link.send({ type: 'close' });
  }
}

// ---- The devices list ----

const lister = new Link('bridge');
const portList = $('ports');

function deviceRow(kind, name, description, actions) {
  const row = document.createElement('tr');
  for (const text of [kind, name, description]) {
    const cell = document.createElement('td');
    cell.textContent = text;
    row.append(cell);
  }
  const cell = document.createElement('td');
  for (const [label, use] of actions) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('click', use);
    cell.append(button);
  }
  row.append(cell);
  return row;
}

function useForSerial(path) {
  $('serial-path').value = path;
  $('serial-path').focus();
}

function useForRuida(path) {
  $('ruida-port').value = path;
  document.querySelector('input[name="ruida-via"][value="serial"]').checked = true;
  $('ruida-port').focus();
}

function showDevices(msg) {
  const rows = [];
  portList.replaceChildren();
  for (const port of msg.serial) {
    rows.push(deviceRow('Serial port', port.path, port.description, [
      ['Serial', () => useForSerial(port.path)], ['Ruida', () => useForRuida(port.path)]]));
    const option = document.createElement('option');
    option.value = port.path;
    portList.append(option);
  }
  for (const board of msg.usb)
    rows.push(deviceRow('Galvo board', board.id, board.description, [['Galvo', () => $('galvo-open').focus()]]));
  $('devices-table').tBodies[0].replaceChildren(...rows);
  $('devices-table').hidden = rows.length === 0;
  const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  say($('devices-answer'), rows.length ? 'ok' : 'bad',
    `${count(msg.serial.length, 'serial port', 'serial ports')} and ` +
    `${count(msg.usb.length, 'galvo board', 'galvo boards')} found.` +
    (rows.length ? '' : ' Is the device plugged in and switched on?'));
}

lister.onmessage = (msg) => {
  if (msg.type === 'devices') showDevices(msg);
  else if (msg.type === 'error') say($('devices-answer'), 'bad', withHint(msg.message));
};
$('devices-list').addEventListener('click', () => {
  say($('devices-answer'), 'busy', 'Listing…');
  lister.send({ type: 'list_devices' });
});

// ---- Serial port ----

const serial = new Device('serial', 'serial');
let received = new Uint8Array(0);
let receivedTotal = 0;
let drawPending = false;

function showReceived() {
  drawPending = false;
  let text = '';
  for (const b of received)
    text += b === 0x0a || (b >= 0x20 && b < 0x7f) ? String.fromCharCode(b) : b === 0x0d ? '' : '·';
  $('serial-rx-text').textContent = text;
  $('serial-rx-hex').textContent = hex(received);
  $('serial-count').textContent = `${receivedTotal} bytes` +
    (receivedTotal > received.length ? `, the last ${received.length} shown` : '');
}

function receive(bytes) {
  const all = new Uint8Array(received.length + bytes.length);
  all.set(received);
  all.set(bytes, received.length);
  received = all.slice(Math.max(0, all.length - RECEIVED_MAX));
  receivedTotal += bytes.length;
  if (!drawPending) {
    drawPending = true;
    requestAnimationFrame(showReceived);
  }
}

serial.link.onmessage = (msg) => {
  if (serial.common(msg)) return;
  if (msg.type === 'opened') serial.opened(`Open: ${serial.path} at ${serial.baud} bit/s`);
  else if (msg.type === 'data') receive(fromBase64(msg.b64));
};
$('serial-open').addEventListener('click', () => {
  serial.path = $('serial-path').value.trim();
  serial.baud = Number($('serial-baud').value);
  serial.open({ backend: 'serial', path: serial.path, baud: serial.baud }, serial.path || 'the port');
});
$('serial-close').addEventListener('click', () => serial.close());
$('serial-send').addEventListener('submit', (event) => {
  event.preventDefault();
  const mode = $('serial-mode').value;
  const text = $('serial-text').value;
  const bytes = mode === 'hex' ? parseHex(text)
    : new TextEncoder().encode(text + { lf: '\n', crlf: '\r\n', text: '' }[mode]);
  if (!bytes) {
    say(serial.answer, 'bad', 'Hex bytes are two digits each, such as 24 49 0A.');
    return;
  }
  serial.link.send({ type: 'data', b64: toBase64(bytes) });
  say(serial.answer, 'idle', `Sent ${bytes.length} bytes: ${hex(bytes)}. The bridge answers only if it fails.`);
});
$('serial-clear').addEventListener('click', () => {
  received = new Uint8Array(0);
  receivedTotal = 0;
  showReceived();
});

// ---- Ruida controller ----

const ruida = new Device('ruida', 'ruida');
let positionTimer = null;

// A Ruida number: five bytes of seven bits, most significant first, two's
// complement over 35 bits.
function number35(value) {
  const bits = 2 ** 35;
  const u = ((value % bits) + bits) % bits;
  const out = [];
  for (let shift = 28; shift >= 0; shift -= 7) out.push(Math.floor(u / 2 ** shift) % 128);
  return out;
}

const HOME_XY = [0xd8, 0x2a];
const rapidMoveXY = (xMm, yMm) =>
  [0xd9, 0x10, 0x02, ...number35(Math.round(xMm * 1000)), ...number35(Math.round(yMm * 1000))];

function stopWaitingForPosition() {
  clearTimeout(positionTimer);
  positionTimer = null;
}

ruida.link.onmessage = (msg) => {
  if (msg.type === 'error') stopWaitingForPosition();
  if (ruida.common(msg)) return;
  if (msg.type === 'opened') {
    ruida.opened(ruida.via === 'udp' ? `Open: the controller at ${ruida.where} (UDP)`
      : `Open: the controller on ${ruida.where}`);
    if (ruida.via === 'udp')
      say(ruida.answer, 'ok', 'Opened. Over the network nothing is sent yet: read the position to see ' +
        'whether the controller answers.');
  } else if (msg.type === 'ruida_status') {
    stopWaitingForPosition();
    say(ruida.answer, 'ok', `Head at X ${msg.x.toFixed(3)} mm, Y ${msg.y.toFixed(3)} mm`);
  }
};
ruida.link.onlost = () => {
  stopWaitingForPosition();
  ruida.lost();
};

$('ruida-open').addEventListener('click', () => {
  ruida.via = document.querySelector('input[name="ruida-via"]:checked').value;
  if (ruida.via === 'udp') {
    ruida.where = $('ruida-host').value.trim();
    ruida.open({ backend: 'ruida', host: ruida.where }, `the controller at ${ruida.where}`);
  } else {
    ruida.where = $('ruida-port').value.trim();
    ruida.open({ backend: 'ruida', port: ruida.where }, `the controller on ${ruida.where}`);
  }
});
$('ruida-close').addEventListener('click', () => {
  stopWaitingForPosition();
  ruida.close();
});
$('ruida-position').addEventListener('click', () => {
  const wait = POSITION_WAIT_S[ruida.via] || POSITION_WAIT_S.udp;
  stopWaitingForPosition();
  say(ruida.answer, 'busy', 'Asking the controller for the head position…');
  positionTimer = setTimeout(() => {
    positionTimer = null;
    say(ruida.answer, 'bad', `No position came back within ${wait} s: the controller did not answer. Check ` +
      'that it is switched on, its address (on its panel) or its port, and the cable.');
  }, wait * 1000);
  ruida.link.send({ type: 'ruida_status' });
});

// ---- Confirmation before anything moves ----

const dialog = $('confirm');

function confirmThen(text, action, go) {
  $('confirm-text').textContent = text;
  $('confirm-go').textContent = action;
  dialog.returnValue = '';
  dialog.onclose = () => {
    if (dialog.returnValue === 'go') go();
  };
  dialog.showModal();
}
$('confirm-cancel').addEventListener('click', () => dialog.close('cancel'));
$('confirm-go').addEventListener('click', () => dialog.close('go'));

function sendRuidaCommand(bytes, what) {
  ruida.link.send({ type: 'ruida_command', b64: toBase64(bytes) });
  say(ruida.answer, 'idle', `${what} sent (${hex(bytes)}). The bridge answers only if it fails; read the ` +
    'position to see where the head is.');
}

$('ruida-move').addEventListener('click', () => {
  const x = Number($('ruida-x').value);
  const y = Number($('ruida-y').value);
  confirmThen(`Move the head at rapid speed to X ${x} mm, Y ${y} mm? The laser stays off. Make sure ` +
    'nothing is in the way.', 'Move', () => sendRuidaCommand(rapidMoveXY(x, y), `Rapid move to X ${x}, Y ${y}`));
});
$('ruida-home').addEventListener('click', () => {
  confirmThen('Home the X and Y axes? The head runs to its end switches. Make sure nothing is in the way.',
    'Home', () => sendRuidaCommand(HOME_XY, 'Home'));
});

// ---- Galvo board ----

const galvo = new Device('galvo', 'galvo');

galvo.link.onmessage = (msg) => {
  if (galvo.common(msg)) return;
  if (msg.type === 'opened') {
    galvo.opened('Open, pointer off');
  } else if (msg.type === 'jcz_pong') {
    const id = (n) => `${n} (0x${n.toString(16).padStart(4, '0')})`;
    say(galvo.answer, 'ok', `Board serial number ${id(msg.serial)}, version ${id(msg.version)}`);
  }
};
$('galvo-open').addEventListener('click', () => galvo.open({ backend: 'jcz' }, 'the board'));
$('galvo-close').addEventListener('click', () => galvo.close());
$('galvo-identity').addEventListener('click', () => {
  say(galvo.answer, 'busy', 'Asking the board…');
  galvo.link.send({ type: 'jcz_ping' });
});
$('galvo-frame').addEventListener('click', () => {
  const half = Number($('galvo-side').value) / 2;
  galvo.link.send({
    type: 'jcz_frame', field_mm: Number($('galvo-field').value),
    bounds: { minX: -half, minY: -half, maxX: half, maxY: half },
  });
  if (galvo.isOpen) say(galvo.state, 'ok', 'Open, framing: the red pointer traces the box');
  say(galvo.answer, 'idle', `Framing a ${2 * half} mm box at the field's centre until Stop. The bridge ` +
    'answers only if it fails.');
});
$('galvo-stop').addEventListener('click', () => {
  galvo.link.send({ type: 'jcz_frame_stop' });
  if (galvo.isOpen) say(galvo.state, 'ok', 'Open, pointer off');
  say(galvo.answer, 'idle', 'Framing stopped.');
});

// ---- Pairing ----

const devices = [serial, ruida, galvo];

$('pair').addEventListener('submit', async (event) => {
  event.preventDefault();
  const field = $('token');
  const token = field.value.trim();
  field.value = '';
  say($('pair-state'), 'busy', 'Pairing…');
  say($('pair-answer'), 'idle', '');
  const refusal = await lister.pair(token);
  if (refusal) {
    say($('pair-state'), 'bad', 'Not paired: refused');
    say($('pair-answer'), 'bad', withHint(refusal));
    return;
  }
  // The token was right a moment ago: the devices' connections pair alike.
  const refusals = await Promise.all(devices.map((d) => d.link.pair(token)));
  devices.forEach((d, i) => (refusals[i] ? d.unpaired('Not paired: refused', withHint(refusals[i])) : d.paired()));
  $('devices-controls').disabled = false;
  say($('pair-state'), 'ok', 'Paired');
  $('devices-list').focus();
});

lister.onlost = () => {
  $('devices-controls').disabled = true;
  say($('pair-state'), 'bad', 'Connection lost');
  say($('pair-answer'), 'bad', 'The bridge stopped or restarted: pair again with the token in its window.');
};
