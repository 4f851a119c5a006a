// Network namespaces for browser tests: one holds a bridge, each device has
// one of its own with eth0 on the bridge (address SUBNET.N/24, a default route
// through eth0, so that even 255.255.255.255 goes into the bridge and nowhere
// else) and lo up. Nothing of the lab exists in the machine's own namespace.
//
// Names are "pwweb-<pid>-br" and "pwweb-<pid>-d<k>", <pid> the test process:
// a lab whose process has died is stale and is removed before a new one is made.
import { execFileSync } from 'node:child_process';

export const kPrefix = 'pwweb-';

function ip(...args) {
  return execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 10000 });
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Why namespaces cannot be made here, or null when they can.
export function whyNoNamespaces() {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  try {
    ip('netns', 'list');
  } catch (error) {
    return `no usable "ip netns": ${error.message}`;
  }
  return null;
}

export function removeStaleLabs() {
  for (const line of ip('netns', 'list').split('\n')) {
    const name = line.split(' ')[0];
    const match = name.match(/^pwweb-(\d+)-/);
    if (match && !processAlive(Number(match[1]))) ip('netns', 'delete', name);
  }
}

export class Lab {
  // `hostNumbers`: the last number of each device's address.
  constructor({ hostNumbers, subnet = '10.78.0', tag = 'lab' }) {
    removeStaleLabs();
    this.base = `${kPrefix}${process.pid}-${tag}`;
    this.bridge = `${this.base}-br`;
    this.devices = [];
    this.made = [];
    try {
      this.#add(this.bridge);
      ip('-n', this.bridge, 'link', 'set', 'lo', 'up');
      ip('-n', this.bridge, 'link', 'add', 'br0', 'type', 'bridge');
      ip('-n', this.bridge, 'link', 'set', 'br0', 'up');
      hostNumbers.forEach((number, k) => {
        const netns = `${this.base}-d${k + 1}`;
        const address = `${subnet}.${number}`;
        const veth = `veth${k + 1}`;
        this.#add(netns);
        ip('-n', this.bridge, 'link', 'add', veth, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', netns);
        ip('-n', this.bridge, 'link', 'set', veth, 'master', 'br0');
        ip('-n', this.bridge, 'link', 'set', veth, 'up');
        ip('-n', netns, 'link', 'set', 'lo', 'up');
        ip('-n', netns, 'addr', 'add', `${address}/24`, 'broadcast', `${subnet}.255`, 'dev', 'eth0');
        ip('-n', netns, 'link', 'set', 'eth0', 'up');
        ip('-n', netns, 'route', 'add', 'default', 'dev', 'eth0');
        this.devices.push({ netns, address });
      });
    } catch (error) {
      this.remove();
      throw error;
    }
  }

  #add(name) {
    ip('netns', 'add', name);
    this.made.push(name);
  }

  // The command line that runs argv inside device k's namespace.
  inDevice(k, argv) {
    return ['ip', 'netns', 'exec', this.devices[k].netns, ...argv];
  }

  remove() {
    for (const name of this.made.reverse()) {
      try {
        ip('netns', 'delete', name);
      } catch {
        // Already gone.
      }
    }
    this.made = [];
  }
}
