'use strict';
// Reader of the snapshot files that terminal wrappers publish, one <pid>.txt
// per wrapped terminal: finds the directory the way the wrapper does, keeps
// only the calling user's files, tells live wrappers from dead ones, and
// parses frontmatter and screen text. A wrapper rewrites its file in place
// without locking, so every read is repeated until two consecutive reads
// agree; a file that never settles is reported as unreadable, never thrown.
// Nothing here writes, moves or removes a snapshot file.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const YAML = require('yaml');

const DEFAULT_STALE_AFTER_MS = 5000;
const READ_ATTEMPTS = 8;
const DEFAULT_SETTLE_MS = 50;
// Larger than any screen a wrapper renders; bounds the memory one file may take.
const MAX_SNAPSHOT_BYTES = 16 * 1024 * 1024;
const SNAPSHOT_NAME = /^([1-9][0-9]*)\.txt$/;
const EDGE_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

// Node decodes the environment lossily, so a value holding U+FFFD may stand
// for bytes that are not UTF-8; the raw bytes of our own start-up environment
// settle it. Variables changed after start-up are taken as they read now.
function rawEnvIsUtf8(name) {
  let raw;
  try {
    raw = fs.readFileSync('/proc/self/environ');
  } catch {
    return true;
  }
  const prefix = Buffer.from(`${name}=`);
  for (let start = 0; start < raw.length;) {
    let end = raw.indexOf(0, start);
    if (end < 0) end = raw.length;
    const entry = raw.subarray(start, end);
    if (entry.subarray(0, prefix.length).equals(prefix)) {
      try {
        new TextDecoder('utf-8', { fatal: true }).decode(entry.subarray(prefix.length));
        return true;
      } catch {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

function usableBase(env, name) {
  const value = env[name];
  if (typeof value !== 'string') return null;
  if (value.includes('\uFFFD') && env === process.env && !rawEnvIsUtf8(name)) return null;
  if (value.replace(EDGE_WHITE_SPACE, '') === '') return null;
  return value;
}

// The directory of snapshot files: ".terminals" under MORVIK_TMPDIR, else
// TMPDIR, else /tmp. A variable counts when it is set, valid UTF-8 and not
// blank; it is then used exactly as set, surrounding blanks included.
function terminalsDir(env = process.env) {
  const base = usableBase(env, 'MORVIK_TMPDIR') ?? usableBase(env, 'TMPDIR') ?? '/tmp';
  return base.endsWith('/') ? `${base}.terminals` : `${base}/.terminals`;
}

function requireString(value, what) {
  if (typeof value !== 'string') throw new Error(`${what} is not a string`);
  return value;
}

// Splits a snapshot into frontmatter and screen text and checks the
// frontmatter's shape. Throws on anything that is not a whole snapshot.
function parseSnapshot(text) {
  if (!text.startsWith('---\n')) throw new Error('missing frontmatter start');
  const close = text.indexOf('\n---\n', 3);
  if (close < 0) throw new Error('missing frontmatter end');
  const yamlText = text.slice(4, close + 1);
  const rest = text.slice(close + 5);
  if (!rest.startsWith('\n')) throw new Error('missing empty line after frontmatter');
  // Every value of the frontmatter is text; the failsafe schema keeps
  // values such as 007 or true from turning into numbers and booleans.
  const data = YAML.parse(yamlText, { schema: 'failsafe', version: '1.2', uniqueKeys: true });
  if (data === null || typeof data !== 'object' || Array.isArray(data)) {
    throw new Error('frontmatter is not a mapping');
  }
  const list = data.last_commands;
  if (!Array.isArray(list)) throw new Error('last_commands is not a list');
  return {
    cwd: requireString(data.cwd, 'cwd'),
    currentCommand: requireString(data.current_command, 'current_command'),
    lastCommands: list.map((entry, i) => {
      if (entry === null || typeof entry !== 'object') throw new Error(`last_commands[${i}] is not a mapping`);
      return {
        command: requireString(entry.command, `last_commands[${i}].command`),
        cwd: requireString(entry.cwd, `last_commands[${i}].cwd`),
      };
    }),
    screen: rest.slice(1),
  };
}

async function readWhole(handle) {
  const chunks = [];
  let total = 0;
  let position = 0;
  for (;;) {
    const buffer = Buffer.allocUnsafe(64 * 1024);
    const { bytesRead } = await handle.read(buffer, 0, buffer.length, position);
    if (bytesRead === 0) break;
    chunks.push(buffer.subarray(0, bytesRead));
    total += bytesRead;
    position += bytesRead;
    if (total > MAX_SNAPSHOT_BYTES) throw new Error(`larger than ${MAX_SNAPSHOT_BYTES} bytes`);
  }
  return Buffer.concat(chunks, total);
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function unchanged(a, b) {
  return a.mtimeMs === b.mtimeMs && a.ctimeMs === b.ctimeMs && a.size === b.size;
}

// Reads one snapshot file through one descriptor. A read is accepted when the
// file has been quiet for settleMs (by its modification time, or by a wait
// over which its times and size stayed put), two consecutive reads give the
// same bytes, the times and size did not move meanwhile, and the bytes parse.
// Quiet matters because a rewrite writes the new snapshot over the old one
// before truncating: a writer paused between the two leaves the new snapshot
// followed by the old one's tail, which two back-to-back reads agree on.
// Resolves to { stat, snapshot }: snapshot is the parsed content or { error }
// when the file cannot be opened, is not a regular file (of the user uid, when
// given) or never settled; stat is null when the file could not be opened.
async function inspect(file, { attempts = READ_ATTEMPTS, settleMs = DEFAULT_SETTLE_MS, uid } = {}) {
  let handle;
  try {
    handle = await fsp.open(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (err) {
    return { stat: null, snapshot: { error: err.message } };
  }
  let stat = null;
  try {
    stat = await handle.stat();
    if (!stat.isFile()) return { stat, snapshot: { error: 'not a regular file' } };
    if (uid !== undefined && stat.uid !== uid) return { stat, snapshot: { error: 'owned by another user' } };
    let reason = 'never settled';
    let watched = null;
    for (let attempt = 0; attempt < attempts; attempt++) {
      const now = Date.now();
      const quiet = now - stat.mtimeMs >= settleMs
        || (watched !== null && unchanged(watched.stat, stat) && now - watched.since >= settleMs);
      if (!quiet) {
        if (watched === null || !unchanged(watched.stat, stat)) watched = { stat, since: now };
        await pause(Math.min(settleMs, settleMs - (now - stat.mtimeMs)) + 1);
        stat = await handle.stat();
        reason = 'kept changing';
        continue;
      }
      const first = await readWhole(handle);
      const second = await readWhole(handle);
      const after = await handle.stat();
      if (first.equals(second) && unchanged(stat, after)) {
        try {
          return { stat, snapshot: parseSnapshot(first.toString('utf8')) };
        } catch (err) {
          return { stat, snapshot: { error: `did not parse: ${err.message}` } };
        }
      }
      reason = 'changed while being read';
      stat = after;
      watched = null;
    }
    return { stat, snapshot: { error: `unreadable after ${attempts} attempts (${reason})` } };
  } catch (err) {
    return { stat, snapshot: { error: err.message } };
  } finally {
    await handle.close();
  }
}

// One snapshot file read consistently: the parsed snapshot, or { error }.
async function readSnapshot(file, options) {
  return (await inspect(file, options)).snapshot;
}

function pidExists(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Every snapshot file of the calling user in the directory, newest first.
// A missing directory gives an empty list.
async function listTerminals({
  dir = terminalsDir(),
  staleAfterMs = DEFAULT_STALE_AFTER_MS,
  settleMs = DEFAULT_SETTLE_MS,
} = {}) {
  let names;
  try {
    names = await fsp.readdir(dir);
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return [];
    throw err;
  }
  const uid = process.getuid();
  const candidates = names.map((name) => ({ name, match: SNAPSHOT_NAME.exec(name) })).filter((c) => c.match);
  const inspected = await Promise.all(candidates.map(async ({ name, match }) => {
    const file = path.join(dir, name);
    const { stat, snapshot } = await inspect(file, { uid, settleMs });
    if (stat === null || !stat.isFile() || stat.uid !== uid) return null;
    const pid = Number(match[1]);
    return {
      pid,
      path: file,
      mtimeMs: stat.mtimeMs,
      live: Date.now() - stat.mtimeMs <= staleAfterMs && pidExists(pid),
      cwd: snapshot.cwd ?? null,
      currentCommand: snapshot.currentCommand ?? null,
      lastCommands: snapshot.lastCommands ?? [],
      screen: snapshot.screen ?? null,
      error: snapshot.error ?? null,
    };
  }));
  const found = inspected.filter((entry) => entry !== null);
  return found.sort((a, b) => b.mtimeMs - a.mtimeMs || a.pid - b.pid);
}

module.exports = {
  DEFAULT_STALE_AFTER_MS,
  DEFAULT_SETTLE_MS,
  terminalsDir,
  parseSnapshot,
  readSnapshot,
  listTerminals,
};
