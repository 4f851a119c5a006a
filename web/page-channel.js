// The page side of the WebSocket page channel of pacewire-host and cuebell-host.
//
//   import { connect, fetchDeviceInfo } from './page-channel.js';
//   const module = connect();                  // ws://<this page's host>/page
//   module.addEventListener('message', (e) => console.log(e.data));
//   module.postMessage({ key: 'SET_TOTAL_PLAYTIME', value: '10000' });
//
// The object is shaped like an embedded plug-in element: postMessage(value)
// sends one page message (any JSON value), and a 'message' event carries each
// value the module posts in `data` (dictionaries as objects, log lines as
// strings). 'open' fires when a connection (a fresh module instance) is up and
// 'close' when it ends, with `code`, `reason` and `willReconnect`. When the
// program goes away the channel reconnects, waiting a little longer after each
// failure (up to maxDelayMs); each new connection is a new instance, which
// announces itself with "VERSION". Messages posted while not connected are
// dropped (postMessage returns false): there is no instance to take them.
// pacewire-host adds "PLAYTIME_CLOCK" to every play-time message on this
// channel: the wall-clock time the told position held (toldPosition() of
// position-clock.js reads it).
//
// No build step and no dependency: a browser loads this file as it is, and
// Node passes a WebSocket class in the options.

const OPEN = 1;

export class PageChannel extends EventTarget {
  #url;
  #WebSocket;
  #minDelayMs;
  #maxDelayMs;
  #delayMs;
  #socket = null;
  #timer = null;
  #closed = false;

  constructor(url, { WebSocket = globalThis.WebSocket, minDelayMs = 250, maxDelayMs = 5000 } = {}) {
    super();
    if (!WebSocket) throw new Error('no WebSocket class: pass one in the options');
    this.#url = url;
    this.#WebSocket = WebSocket;
    this.#minDelayMs = minDelayMs;
    this.#maxDelayMs = maxDelayMs;
    this.#delayMs = minDelayMs;
    this.#open();
  }

  get url() { return this.#url; }
  // True while a connection is up.
  get connected() { return this.#socket !== null && this.#socket.readyState === OPEN; }

  // Sends one page message; false when not connected (the message is dropped).
  postMessage(value) {
    if (!this.connected) return false;
    this.#socket.send(JSON.stringify(value));
    return true;
  }

  // Ends the channel for good: no more reconnecting.
  close() {
    this.#closed = true;
    clearTimeout(this.#timer);
    if (this.#socket) this.#socket.close(1000, 'page closed the channel');
  }

  #open() {
    const socket = new this.#WebSocket(this.#url);
    this.#socket = socket;
    socket.addEventListener('open', () => {
      this.#delayMs = this.#minDelayMs;
      this.dispatchEvent(new Event('open'));
    });
    socket.addEventListener('message', (event) => {
      if (typeof event.data !== 'string') return;  // the programs send text only
      let data;
      try {
        data = JSON.parse(event.data);
      } catch {
        return;
      }
      this.dispatchEvent(messageEvent(data));
    });
    // A failed attempt fires 'error' then 'close'; 'close' alone decides.
    socket.addEventListener('error', () => {});
    socket.addEventListener('close', (event) => {
      if (this.#socket !== socket) return;
      this.#socket = null;
      const willReconnect = !this.#closed;
      this.dispatchEvent(
          Object.assign(new Event('close'), { code: event.code, reason: event.reason, willReconnect }));
      if (willReconnect) this.#scheduleReconnect();
    });
  }

  #scheduleReconnect() {
    // Up to a quarter more at random, so that many pages of one program do not
    // all knock at the same instant.
    const delay = this.#delayMs * (1 + Math.random() / 4);
    this.#delayMs = Math.min(this.#delayMs * 2, this.#maxDelayMs);
    this.#timer = setTimeout(() => {
      if (!this.#closed) this.#open();
    }, delay);
  }
}

function messageEvent(data) {
  if (typeof MessageEvent === 'function') return new MessageEvent('message', { data });
  return Object.assign(new Event('message'), { data });
}

// The page channel URL of the program that served this page.
export function defaultChannelUrl() {
  const scheme = globalThis.location?.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${globalThis.location.host}/page`;
}

export function connect(url = defaultChannelUrl(), options = {}) {
  return new PageChannel(url, options);
}

// What the program says about its device (GET /info beside the channel):
// { program, version, deviceAddress, addresses, page }. deviceAddress is the
// address to give Pacewire with "SET_DEVICEIP".
export async function fetchDeviceInfo(channelUrl = defaultChannelUrl()) {
  const url = new URL(channelUrl);
  url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
  url.pathname = '/info';
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
  return response.json();
}
