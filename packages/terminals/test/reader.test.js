'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { terminalsDir, parseSnapshot, readSnapshot, listTerminals } = require('..');
const { snapshotFor } = require('./support/rewriter');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvik-terminals-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('terminalsDir resolves the directory as the wrapper does', () => {
  const cases = [
    { name: 'neither variable', env: {}, expected: '/tmp/.terminals' },
    { name: 'MORVIK_TMPDIR first', env: { MORVIK_TMPDIR: '/m', TMPDIR: '/t' }, expected: '/m/.terminals' },
    { name: 'TMPDIR next', env: { TMPDIR: '/t' }, expected: '/t/.terminals' },
    { name: 'one separator only', env: { TMPDIR: '/var/tmp/' }, expected: '/var/tmp/.terminals' },
    { name: 'blank MORVIK_TMPDIR ignored', env: { MORVIK_TMPDIR: ' \t\n', TMPDIR: '/t' }, expected: '/t/.terminals' },
    { name: 'Unicode blanks ignored', env: { MORVIK_TMPDIR: '\u00a0\u2003\u0085' }, expected: '/tmp/.terminals' },
    { name: 'empty TMPDIR ignored', env: { TMPDIR: '' }, expected: '/tmp/.terminals' },
    { name: 'blanks kept when taken', env: { MORVIK_TMPDIR: ' /x ' }, expected: ' /x /.terminals' },
    { name: 'relative base', env: { TMPDIR: 'rel' }, expected: 'rel/.terminals' },
  ];
  for (const c of cases) assert.equal(terminalsDir(c.env), c.expected, c.name);
});

test('parseSnapshot reads whole snapshots and rejects torn ones', () => {
  const example = '---\ncwd: /home/ana/project\ncurrent_command: git status\nlast_commands:\n'
    + '- command: ls -la\n  cwd: /home/ana\n- command: cd project\n  cwd: /home/ana\n---\n\n'
    + '$ cd project\n$ git status\nOn branch main';
  assert.deepEqual(parseSnapshot(example), {
    cwd: '/home/ana/project',
    currentCommand: 'git status',
    lastCommands: [{ command: 'ls -la', cwd: '/home/ana' }, { command: 'cd project', cwd: '/home/ana' }],
    screen: '$ cd project\n$ git status\nOn branch main',
  });
  assert.deepEqual(parseSnapshot("---\ncwd: ''\ncurrent_command: ''\nlast_commands: []\n---\n\n"), {
    cwd: '', currentCommand: '', lastCommands: [], screen: '',
  });
  // Values that other schemas would turn into numbers, booleans or null stay text.
  const styled = parseSnapshot('---\ncwd: "/a\\tb"\ncurrent_command: |-\n  echo a\n\n  echo b\n'
    + "last_commands:\n- command: true\n  cwd: 007\n- command: '- x'\n  cwd: ~\n---\n\n");
  assert.equal(styled.cwd, '/a\tb');
  assert.equal(styled.currentCommand, 'echo a\n\necho b');
  assert.deepEqual(styled.lastCommands, [{ command: 'true', cwd: '007' }, { command: '- x', cwd: '~' }]);

  const torn = [
    { name: 'empty file', text: '' },
    { name: 'no opening line', text: 'cwd: /\n---\n\n' },
    { name: 'cut inside the frontmatter', text: '---\ncwd: /a\ncurrent_comm' },
    { name: 'no empty line after it', text: "---\ncwd: ''\ncurrent_command: ''\nlast_commands: []\n---\nx" },
    { name: 'missing key', text: "---\ncwd: ''\nlast_commands: []\n---\n\n" },
    { name: 'duplicated key', text: "---\ncwd: ''\ncwd: ''\ncurrent_command: ''\nlast_commands: []\n---\n\n" },
    { name: 'list entry cut', text: "---\ncwd: ''\ncurrent_command: ''\nlast_commands:\n- command: a\n---\n\n" },
  ];
  for (const c of torn) assert.throws(() => parseSnapshot(c.text), undefined, c.name);
});

test('listTerminals keeps only the user\'s snapshot files and tells live from stale', async (t) => {
  const dir = tempDir(t);
  const body = snapshotFor(3).text;
  const write = (name, text = body) => {
    fs.writeFileSync(path.join(dir, name), text);
    return path.join(dir, name);
  };
  write(`${process.pid}.txt`);
  const old = write(`${process.ppid}.txt`);
  fs.utimesSync(old, new Date(Date.now() - 60_000), new Date(Date.now() - 60_000));
  // A pid beyond the kernel's limit never exists.
  write('4194305.txt');
  write(`${process.pid + 1}.txt`, 'half a snap');
  for (const name of ['notes.txt', '0123.txt', '12.txt.tmp']) write(name);
  fs.symlinkSync(path.join(dir, `${process.pid}.txt`), path.join(dir, '77.txt'));
  fs.mkdirSync(path.join(dir, '78.txt'));
  if (process.getuid() === 0) fs.chownSync(write('79.txt'), 65534, 65534);

  const found = await listTerminals({ dir });
  const byPid = new Map(found.map((entry) => [entry.pid, entry]));
  assert.deepEqual([...byPid.keys()].sort(), [process.pid, process.ppid, process.pid + 1, 4194305].sort());
  const live = byPid.get(process.pid);
  assert.equal(live.live, true);
  assert.equal(live.path, path.join(dir, `${process.pid}.txt`));
  assert.equal(live.error, null);
  assert.deepEqual(
    { cwd: live.cwd, currentCommand: live.currentCommand, lastCommands: live.lastCommands, screen: live.screen },
    snapshotFor(3).parsed,
  );
  assert.equal(byPid.get(process.ppid).live, false, 'modified a minute ago');
  assert.equal(byPid.get(4194305).live, false, 'no such process');
  const broken = byPid.get(process.pid + 1);
  assert.match(broken.error, /did not parse/);
  assert.equal(broken.currentCommand, null);

  assert.equal((await listTerminals({ dir, staleAfterMs: 120_000 })).find((e) => e.pid === process.ppid).live, true);
  assert.deepEqual(await listTerminals({ dir: path.join(dir, 'missing') }), []);
});

test('a reader racing an in-place rewriter only returns snapshots that were written whole', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, '1.txt');
  fs.writeFileSync(file, snapshotFor(1).text);
  const writer = spawn(process.execPath, [path.join(__dirname, 'support', 'rewriter.js'), file, '2500'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let lastSeq = '';
  writer.stdout.on('data', (chunk) => { lastSeq += chunk; });
  const exited = new Promise((resolve) => writer.on('exit', resolve));
  let running = true;
  exited.then(() => { running = false; });

  let whole = 0;
  let unreadable = 0;
  let previous = 0;
  while (running) {
    const snapshot = await readSnapshot(file);
    if (snapshot.error !== undefined) {
      unreadable += 1;
      continue;
    }
    const seq = Number(/^cmd (\d+)$/.exec(snapshot.currentCommand)?.[1]);
    assert.deepEqual(snapshot, snapshotFor(seq).parsed, `snapshot ${seq}`);
    assert.ok(seq >= previous, `snapshot ${seq} after ${previous}`);
    previous = seq;
    whole += 1;
  }
  assert.equal(await exited, 0);
  t.diagnostic(`${whole} whole reads, ${unreadable} unreadable, ${lastSeq.trim()} snapshots written`);
  assert.ok(whole > 0, 'the reader got at least one snapshot');
  assert.deepEqual(await readSnapshot(file), snapshotFor(Number(lastSeq)).parsed);
});
