// What every node-opcua peer script of the tests shares: one JSON object per output line, named
// steps, lines from the test on standard input, and an end together with the test process.
"use strict";

const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

// Runs fn and prints {step, ok: true, ...its result} or {step, ok: false, error}.
async function step(name, fn) {
  try {
    const r = await fn();
    out(Object.assign({ step: name, ok: true }, r || {}));
  } catch (e) {
    out({ step: name, ok: false, error: String(e && e.message) });
  }
}

// Waits for one line on standard input (the test tells us when it has changed a value).
function nextLine() {
  return new Promise((resolve) => {
    let buf = "";
    const on = (d) => {
      buf += d.toString();
      const i = buf.indexOf("\n");
      if (i >= 0) { process.stdin.off("data", on); resolve(buf.slice(0, i).trim()); }
    };
    process.stdin.on("data", on);
  });
}

// Ends with the test that started it: when that process is gone (even killed), so is this one.
function endWithParent() {
  const parent = process.ppid;
  setInterval(() => { if (process.ppid !== parent) process.exit(3); }, 500).unref();
}

module.exports = { out, step, nextLine, endWithParent };
