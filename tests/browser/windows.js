// Runs the main browser scenarios against the Windows build under wine (`npm run test:windows`):
// from control.test.js and chromium.test.js, every test whose name begins with "send: " or
// "receive: " (the scenarios of scenarios.js that those files run in Chromium: the transfer page's
// receive and sends, the control page's send with a phone-sized page beside it; and the control
// page's receive flow of control.test.js), in Chromium on Linux against movinara-dora.exe with the
// stand-in Hotspot.exe beside it. One wineserver serves the whole run and is ended, with everything
// it still runs, at its end.
//
// MOVINARA_PROGRAM names the program (default: the windows preset's build/windows/bin/test copy).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { run } = require('node:test');
const { spec } = require('node:test/reporters');
const wine = require('./wine');

const root = path.join(__dirname, '..', '..');
const files = ['control.test.js', 'chromium.test.js'];
const scenario = /^(send|receive): /;

if (!/\.exe$/i.test(process.env.MOVINARA_PROGRAM || '')) {
  process.env.MOVINARA_PROGRAM = path.join(root, 'build', 'windows', 'bin', 'test', 'movinara-dora.exe');
}
process.env[wine.KEPT] = '1';

function main() {
  if (!fs.existsSync(process.env.MOVINARA_PROGRAM)) {
    console.error(`${process.env.MOVINARA_PROGRAM} is missing: build it first (cmake --workflow --preset windows)`);
    process.exit(1);
  }
  const started = Date.now();
  wine.startServer();
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    wine.stopServer();
  };
  process.once('exit', end);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      end();
      process.exit(signal === 'SIGINT' ? 130 : 143);
    });
  }

  // Each file must have run both of its directions: a renamed test must not drop out unnoticed.
  (async () => {
    let failed = 0;
    const missing = [];
    for (const file of files) {
      const result = await runFile(file);
      failed += result.failed;
      for (const way of ['send', 'receive']) {
        if (!result.passed.has(way)) missing.push(`${file}: no "${way}: " test passed`);
      }
    }
    for (const line of missing) console.error(line);
    console.log(`Windows scenarios under wine: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    end();
    process.exitCode = failed > 0 || missing.length > 0 ? 1 : 0;
  })();
}

// Runs one file's scenarios: { passed (their directions), failed (how many tests failed) }. One file
// at a time, so that a test counts for the file that ran it, wherever it is written (the shared
// scenarios are written in scenarios.js).
function runFile(file) {
  const passed = new Set();
  let failed = 0;
  const stream = run({ files: [path.join(__dirname, file)], testNamePatterns: [scenario], concurrency: 1 });
  stream.on('test:pass', (data) => {
    const match = scenario.exec(data.name);
    if (match && !data.skip && !data.todo) passed.add(match[1]);
  });
  stream.on('test:fail', (data) => {
    if (!data.todo) failed += 1;
  });
  const report = stream.compose(spec);
  report.pipe(process.stdout);
  return new Promise((resolve) => report.once('end', () => resolve({ passed, failed })));
}

main();
