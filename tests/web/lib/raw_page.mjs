// A page as a test sees it: a WebSocket client (npm "ws", which can set any
// Origin, send binary and oversized messages and stop reading) that records
// every frame the program sends.
import WebSocket from 'ws';

export class RawPage {
  // Resolves once the connection is open; rejects with an Error carrying
  // `status` when the handshake is refused.
  static connect(url, { origin } = {}) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url, { origin, maxPayload: 64 << 20 });
      socket.once('open', () => resolve(new RawPage(socket)));
      socket.once('unexpected-response', (request, response) => {
        const error = new Error(`handshake refused with ${response.statusCode}`);
        error.status = response.statusCode;
        socket.terminate();
        reject(error);
      });
      socket.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.frames = [];  // text frames, in order
    this.waiters = new Set();
    socket.on('message', (data, isBinary) => {
      this.frames.push(isBinary ? data : data.toString());
      for (const waiter of this.waiters) waiter();
    });
    this.closed = new Promise((resolve) => {
      socket.once('close', (code, reason) => {
        for (const waiter of this.waiters) waiter();
        resolve({ code, reason: reason.toString() });
      });
    });
  }

  send(message) {
    this.socket.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  // Resolves with the first frame (from the start) for which predicate holds.
  waitForFrame(predicate, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const frame = this.frames.find(predicate);
        if (frame === undefined) return false;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve(frame);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no such frame within ${timeoutMs} ms; got ${this.frames.length}: ` +
                         this.frames.slice(-5).join(' | ')));
      }, timeoutMs);
      if (!check()) this.waiters.add(check);
    });
  }

  // Stops reading: the socket's data stays in the kernel, as for a frozen tab.
  stopReading() { this.socket._socket.pause(); }

  async close() {
    if (this.socket.readyState === WebSocket.OPEN) this.socket.close(1000, 'test done');
    return this.closed;
  }
}

export const isLogLine = (text) => (frame) => frame === JSON.stringify(text);
