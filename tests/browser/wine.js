// Runs the Windows build under wine for the browser tests: in the wine prefix of the Windows
// build's tests (build/windows/wineprefix, or WINEPREFIX), with one persistent wineserver that
// is started on first use and, at the end of the process, ended together with every program it
// still runs.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const prefix = path.resolve(process.env.WINEPREFIX || path.join(root, 'build', 'windows', 'wineprefix'));
const serverScript = path.join(root, 'cmake', 'wine-server.sh');
// What every wine process of the tests runs with: the prefix, no debug output, and a UTF-8 locale
// so that wine maps every file name the tests use onto the Linux file system.
const environment = { WINEPREFIX: prefix, WINEDEBUG: '-all', LC_ALL: 'C.UTF-8' };
// Set by a runner that keeps one wineserver for several test processes and ends it itself.
const KEPT = 'MOVINARA_WINESERVER_KEPT';

let profile = null;

// A Linux path as a Windows program under wine names it (drive Z: is the Linux root).
function windowsPath(unixPath) {
  return 'Z:' + path.resolve(unixPath).replace(/\//g, '\\');
}

// A Windows path of the prefix as a Linux path, through the prefix's drive links.
function unixPath(windows) {
  const match = /^([A-Za-z]):(.*)$/.exec(windows);
  if (!match) throw new Error(`not an absolute Windows path: ${windows}`);
  return path.join(prefix, 'dosdevices', match[1].toLowerCase() + ':', ...match[2].split('\\').filter(Boolean));
}

function serverCommand(what) {
  const run = spawnSync('sh', [serverScript, what], { env: { ...process.env, ...environment }, stdio: 'ignore',
    timeout: 300000 });
  if (run.status !== 0) throw new Error(`${serverScript} ${what} failed (${run.status ?? run.signal})`);
}

function stopServer() {
  serverCommand('stop');
}

// Starts the persistent wineserver (and sets the prefix up when it is new) once per process, and
// learns where the wine user's profile and temporary folder are: returns their Linux paths, as
// { home, temp }.
function startServer() {
  if (profile) return profile;
  serverCommand('start');
  if (!process.env[KEPT]) process.once('exit', stopServer);
  const run = spawnSync('wine', ['cmd', '/c', 'echo %USERPROFILE%^|%TEMP%'], {
    env: { ...process.env, ...environment }, encoding: 'utf8', timeout: 60000 });
  const [home, temp] = (run.stdout || '').trim().split('|');
  if (run.status !== 0 || !home || !temp) throw new Error(`wine names no user profile: ${run.stdout} ${run.stderr}`);
  profile = { home: unixPath(home), temp: unixPath(temp) };
  return profile;
}

// Whether a path stays inside the prefix once every link on its way is followed: a new prefix
// links the user's Downloads to the Linux home folder unless wine-server.sh has replaced the links.
function insidePrefix(target) {
  let existing = target;
  while (!fs.existsSync(existing)) existing = path.dirname(existing);
  const real = fs.realpathSync(existing);
  const realPrefix = fs.realpathSync(prefix);
  return real === realPrefix || real.startsWith(realPrefix + path.sep);
}

module.exports = { prefix, environment, KEPT, windowsPath, unixPath, startServer, stopServer, insidePrefix };
