// Loads a page's inline script into a bare context, so that its pure helpers can be called from
// node. The DOM, the timers and fetch are inert stand-ins: the script's start-up runs
// against them and goes nowhere.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const web = path.join(__dirname, '..', '..', 'web');
const pagePath = path.join(web, 'transfer.html');

function inert() {
  return new Proxy(function () {}, {
    get: (target, key) => (key === 'then' ? undefined : key === Symbol.toPrimitive ? () => '' : inert()),
    set: () => true,
    apply: () => inert(),
  });
}

function loadPageScript(page = 'transfer.html') {
  const html = fs.readFileSync(path.join(web, page), 'utf8');
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  if (scripts.length !== 1) throw new Error(`expected one inline script, found ${scripts.length}`);
  const context = vm.createContext({
    document: inert(),
    location: { pathname: '/token/' },
    fetch: () => new Promise(() => {}),
    setInterval: () => 0,
    setTimeout: () => 0,
    clearTimeout: () => {},
    clearInterval: () => {},
    addEventListener: () => {},
    qrcode: { stringToBytesFuncs: {} },
  });
  vm.runInContext(scripts[0], context);
  return (name) => vm.runInContext(name, context);
}

module.exports = { loadPageScript, pagePath };
