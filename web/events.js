// The example event page for Cuebell: lists the events that arrive from the
// network and sets the event this device sends.
//
// "Send" gives the module the text ("EVENT_TYPE"). The module sends it as a
// datagram only once sending is on ("DEBUGGER", which lasts as long as the
// instance) and its sender is ready, about 3 s after it starts.
import { connect } from './page-channel.js';

const kLogLinesKept = 200;
const $ = (id) => document.getElementById(id);
const module = connect();
const send = (key, value = '') => module.postMessage({ key, value });
const arrived = [];
window.events = { arrived };

module.addEventListener('message', (event) => {
  if (typeof event.data === 'string') {
    const log = $('log');
    log.textContent += `${event.data}\n`;
    const lines = log.textContent.split('\n');
    if (lines.length > kLogLinesKept) log.textContent = lines.slice(-kLogLinesKept).join('\n');
    log.scrollTop = log.scrollHeight;
    return;
  }
  if (event.data && typeof event.data.EVENT_TYPE === 'string') {
    arrived.push(event.data.EVENT_TYPE);
    const item = document.createElement('li');
    item.textContent = `${new Date().toLocaleTimeString()}  ${event.data.EVENT_TYPE}`;
    $('events').prepend(item);
  }
});
module.addEventListener('open', () => {
  $('connection').textContent = 'connected';
  $('connection').className = 'badge up';
  // A fresh instance: sending is off again.
  $('sending').checked = false;
  $('sending').disabled = false;
});
module.addEventListener('close', () => {
  $('connection').textContent = 'reconnecting';
  $('connection').className = 'badge down';
});

$('sending').addEventListener('change', () => {
  if (!$('sending').checked) return;
  send('DEBUGGER');
  $('sending').disabled = true;
});
$('send-form').addEventListener('submit', (event) => {
  event.preventDefault();
  send('EVENT_TYPE', $('event-text').value);
});
