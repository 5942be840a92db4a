'use strict';
// End to end: bash, zsh and fish with their hook loaded type a table of
// command lines; the preexec sequences must carry exactly those lines and
// directories, and inside the terminal wrapper the snapshot file, read back
// through listTerminals, must hold them in its frontmatter.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { listTerminals } = require('..');
const { ShellSession, SHELLS, available } = require('./support/shell-session');

const WRAPPER = path.join(
  process.env.MORVIK_BUILD_DIR ?? path.resolve(__dirname, '../../../build'),
  'morvik_terminal_wrapper',
);
const SPECIAL_DIR = 'a b;c ünï';

// The command lines as typed from the directory home, and what the hook must
// report for each.
function steps(home) {
  fs.mkdirSync(path.join(home, SPECIAL_DIR));
  const special = path.join(home, SPECIAL_DIR);
  return [
    { name: 'cd into a directory with a space, ";" and non-ASCII letters', line: `cd '${SPECIAL_DIR}'`, cwd: home },
    { name: 'pipeline', line: 'echo one two | tr a-z A-Z | wc -w', cwd: special },
    { name: 'backslashes, quotes and a tab', line: `printf '%s|' 'back\\slash' "c:\\\\d" "it's" 'a\tb'`, cwd: special },
    { name: 'two lines', line: "echo 'two\nlines'", cwd: special },
    { name: 'hidden by a leading space', line: ' echo hidden', paste: false, reported: '', cwd: special },
    { name: 'back up', line: 'cd ..', cwd: special },
    ...Array.from({ length: 7 }, (_, i) => ({ name: `in a row ${i + 1}`, line: `echo row${i + 1}`, cwd: home })),
  ].map((step) => ({ reported: step.line, ...step }));
}

// The escaping the hooks must apply to each field.
function escapeField(text) {
  return [...text].map((c) => {
    const code = c.codePointAt(0);
    if (c === '\\') return '\\\\';
    if (c === ';' || code < 0x20 || code === 0x7f) return `\\x${code.toString(16).padStart(2, '0')}`;
    return c;
  }).join('');
}

// The history the wrapper keeps: the last command and up to five before it.
function historyAfter(events) {
  let current = { command: '', cwd: '' };
  const last = [];
  for (const event of events) {
    if (current.command !== '') {
      last.push(current);
      if (last.length > 5) last.shift();
    }
    current = event;
  }
  return { cwd: current.cwd, currentCommand: current.command, lastCommands: [...last] };
}

function tempRoot(t) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'morvik-hooks-')));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  return root;
}

// Reads the directory until its one snapshot shows what expected says, or
// fails with the last reading after a deadline.
async function pollSnapshot(dir, what, expected, view = (t) => ({
  cwd: t.cwd, currentCommand: t.currentCommand, lastCommands: t.lastCommands,
})) {
  const deadline = Date.now() + 10000;
  let seen;
  for (;;) {
    const terminals = await listTerminals({ dir });
    seen = terminals.length === 1 && terminals[0].error === null ? view(terminals[0]) : terminals;
    if (JSON.stringify(seen) === JSON.stringify(expected)) return terminals[0];
    if (Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.deepEqual(seen, expected, `snapshot after ${what}`);
  return null;
}

for (const shell of Object.keys(SHELLS)) {
  const missing = available(shell) && available('script') ? null : `${shell} or script is not installed`;

  test(`${shell} hook writes one escaped preexec sequence per command line`, { skip: missing ?? false }, async (t) => {
    const root = tempRoot(t);
    const session = new ShellSession(shell, root, null);
    t.after(() => session.close());
    const table = steps(session.home);
    await session.waitForPrompt(0);
    for (const [i, step] of table.entries()) {
      session.run(step.line, step);
      await session.waitForPrompt(i + 1);
    }
    assert.deepEqual(
      session.sequences(),
      table.map((step) => `preexec;${escapeField(step.cwd)};${escapeField(step.reported)}`),
    );
  });

  test(`${shell} hook inside the wrapper fills the snapshot's history`, { skip: missing ?? false }, async (t) => {
    if (!fs.existsSync(WRAPPER)) {
      t.skip(`the wrapper is not built (${WRAPPER})`);
      return;
    }
    const root = tempRoot(t);
    const dir = path.join(root, '.terminals');
    const session = new ShellSession(shell, root, WRAPPER);
    t.after(() => session.close());
    await session.waitForPrompt(0);
    const events = [];
    let terminal;
    for (const [i, step] of steps(session.home).entries()) {
      session.run(step.line, step);
      events.push({ command: step.reported, cwd: step.cwd });
      terminal = await pollSnapshot(dir, step.name, historyAfter(events));
      await session.waitForPrompt(i + 1);
    }
    assert.equal(terminal.live, true);
    assert.equal(terminal.path, path.join(dir, `${terminal.pid}.txt`));
    assert.equal(fs.readFileSync(`/proc/${terminal.pid}/comm`, 'utf8').trim(), 'morvik_terminal');
    await pollSnapshot(dir, 'the last output', true, (t) => /\nrow7\nREADY> $/.test(t.screen));

    await session.close();
    assert.deepEqual(await listTerminals({ dir }), [], 'the wrapper removes its file when the shell ends');
  });
}
