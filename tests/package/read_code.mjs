// Prints the session code that the agent's main window shows, read over the
// DevTools port the test gave the program; exits 1 if none shows in time.
// Usage: node --experimental-websocket read_code.mjs PORT SECONDS
const [port, seconds] = process.argv.slice(2).map(Number);
const end = Date.now() + seconds * 1000;
const expression = `document.querySelector('.code-display')?.textContent ?? ''`;

async function mainWindowText() {
  const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const main = list.find((t) => t.type === 'page' && !t.url.includes('view=indicator') && t.webSocketDebuggerUrl);
  if (!main) return '';
  const ws = new WebSocket(main.webSocketDebuggerUrl);
  try {
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = reject;
    });
    return await new Promise((resolve, reject) => {
      ws.onmessage = (e) => resolve(JSON.parse(e.data).result?.result?.value ?? '');
      ws.onerror = reject;
      ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
    });
  } finally {
    ws.close();
  }
}

for (;;) {
  const text = await mainWindowText().catch(() => '');
  if (/^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(text)) {
    console.log(text);
    process.exit(0);
  }
  if (Date.now() > end) process.exit(1);
  await new Promise((resolve) => setTimeout(resolve, 500));
}
