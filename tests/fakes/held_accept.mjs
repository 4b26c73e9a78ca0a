// A front on 127.0.0.1 for a fake server that is slow to take connections,
// as a distant or loaded CRM is: its accept queue is held full until
// release(), so a client's connection waits in the kernel (its SYN sent
// again and again) and nothing the client sends arrives before then. Once
// released, each connection is relayed to the fake on `targetPort`. A fake
// on loopback that accepts late still lets the kernel take a request into
// its buffers at once; this one does not.
import { once } from 'node:events';
import { connect, createServer } from 'node:net';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

if (!isMainThread && workerData?.heldAccept) {
  const { targetPort, gate } = workerData;
  const server = createServer((client) => {
    const upstream = connect(targetPort, '127.0.0.1');
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
    client.pipe(upstream).pipe(client);
  });
  server.listen({ port: 0, host: '127.0.0.1', backlog: 1 }, () => {
    parentPort.postMessage(server.address().port);
    // This thread's loop stands still, so nothing is accepted, until the gate opens.
    Atomics.wait(gate, 0, 0);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function heldAcceptFront(targetPort) {
  const gate = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(new URL(import.meta.url), { workerData: { heldAccept: true, targetPort, gate } });
  const [port] = await once(worker, 'message');
  // Connections of our own fill the queue: the first that the kernel does
  // not complete shows it full.
  const fillers = [];
  for (let full = false; !full && fillers.length < 16;) {
    const socket = connect(port, '127.0.0.1');
    socket.on('error', () => {});
    fillers.push(socket);
    full = await Promise.race([once(socket, 'connect').then(() => false), sleep(300).then(() => true)]);
  }
  return {
    url: `http://127.0.0.1:${port}`,
    release() {
      Atomics.store(gate, 0, 1);
      Atomics.notify(gate, 0);
      for (const s of fillers) s.destroy();
    },
    async close() {
      this.release();
      await worker.terminate();
    },
  };
}
