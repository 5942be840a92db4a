'use strict';
// The addon through its Node entry, on process trees that each test spawns
// itself: order, parents, names, markers, argument handling, processes that
// exit, and names that only a real /proc stat line shows.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const { morvik_proclist } = require('..');

const MARKER = 'MORVIK_SPAWNED_BY_EXTENSION_ID';
const trees = [];

// Runs a bash script as the root of a tree in its own process group, with the
// marker removed from its environment.
function spawnTree(script) {
  const env = { ...process.env };
  delete env[MARKER];
  const root = spawn('bash', ['-c', script], { stdio: 'ignore', detached: true, env });
  trees.push(root);
  return root;
}

function killTree(root) {
  try {
    process.kill(-root.pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

after(() => trees.forEach(killTree));

// Polls until check() returns a truthy value; processes take a moment to start.
async function waitFor(what, check) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const pids = (entries) => entries.map((entry) => entry[0]);
const byName = (entries, name) => entries.filter((entry) => entry[2] === name);

// The test's own reading of /proc: [pid, comm, state, ppid] of every process.
function procTable() {
  const table = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch {
      continue;
    }
    const open = stat.indexOf('(');
    const close = stat.lastIndexOf(')');
    const [state, ppid] = stat.slice(close + 2).split(' ');
    table.push([Number(name), stat.slice(open + 1, close), state, Number(ppid)]);
  }
  return table;
}

test('reports a spawned tree breadth first with parents, names and markers', async () => {
  const root = spawnTree(`
    (exec -a -zsh sleep 300) &
    ${MARKER}=ext.one bash -c 'sleep 300 & (exec -a grandchild sleep 300) & wait' &
    ${MARKER}= sleep 300 &
    wait`);
  const entries = await waitFor('five descendants, all started', () => {
    const found = morvik_proclist(root.pid);
    const names = found.map((entry) => entry[2]).sort();
    return names.join() === '-zsh,bash,grandchild,sleep,sleep' && found;
  });

  // Level one: the three children of the root, then level two: the two
  // children of the marked bash.
  const [children, grandchildren] = [entries.slice(0, 3), entries.slice(3)];
  for (const entry of children) assert.equal(entry[1], root.pid);
  const [marked] = byName(children, 'bash');
  assert.ok(marked, 'the marked bash is a child of the root');
  for (const entry of grandchildren) assert.equal(entry[1], marked[0]);

  const markers = (list, name) => byName(list, name).map((entry) => entry[3]);
  assert.deepEqual(markers(children, '-zsh'), ['']); // no marker; the name keeps its minus
  assert.deepEqual(markers(children, 'bash'), ['ext.one']);
  assert.deepEqual(markers(children, 'sleep'), ['']); // marker present with an empty value
  assert.deepEqual(markers(grandchildren, 'sleep'), ['ext.one']);
  assert.deepEqual(markers(grandchildren, 'grandchild'), ['ext.one']);

  // The host sees the root first, then the same tree below it.
  const fromHost = morvik_proclist();
  assert.deepEqual(fromHost[0].slice(0, 3), [root.pid, process.pid, 'bash']);
  assert.deepEqual(pids(fromHost.slice(1)), pids(entries));

  // A process without children has no descendants.
  assert.deepEqual(morvik_proclist(grandchildren[0][0]), []);
  killTree(root);
});

test('entries have six elements of the right types', async () => {
  const entries = morvik_proclist(1);
  assert.ok(entries.length > 0, 'pid 1 has descendants');
  for (const entry of entries) {
    assert.ok(Array.isArray(entry));
    assert.equal(entry.length, 6);
    const [pid, ppid, name, extensionId, cpuTimeMs, memoryMiB] = entry;
    assert.ok(Number.isInteger(pid) && pid > 0, `pid ${pid}`);
    assert.ok(Number.isInteger(ppid) && ppid >= 0, `ppid ${ppid}`);
    assert.equal(typeof name, 'string');
    assert.equal(typeof extensionId, 'string');
    assert.ok(Number.isInteger(cpuTimeMs) && cpuTimeMs >= 0, `cpuTimeMs ${cpuTimeMs}`);
    assert.ok(Number.isInteger(memoryMiB) && memoryMiB >= 0, `memoryMiB ${memoryMiB}`);
  }
});

test('arguments that are not a pid in range select the host', async () => {
  const root = spawnTree('sleep 300 & sleep 300 & wait');
  await waitFor('the tree', () => morvik_proclist().length === 3);
  const host = pids(morvik_proclist());

  const cases = [
    ['no argument', []],
    ['a string of digits', [String(root.pid)]],
    ['null', [null]],
    ['an object', [{}]],
    ['zero', [0]],
    ['negative', [-5]],
    ['NaN', [NaN]],
    ['Infinity', [Infinity]],
    ['-Infinity', [-Infinity]],
    ['2147483648', [2147483648]],
    ['a huge number', [1e300]],
  ];
  for (const [name, args] of cases) {
    assert.deepEqual(pids(morvik_proclist(...args)), host, name);
  }

  // Fractions truncate toward zero, and arguments after the first are ignored.
  const tree = pids(morvik_proclist(root.pid));
  assert.equal(tree.length, 2);
  assert.deepEqual(pids(morvik_proclist(root.pid + 0.9)), tree);
  assert.deepEqual(pids(morvik_proclist(root.pid, 'extra', 7)), tree);

  // 1.9 is pid 1: its children come first, and this test's tree is among its descendants.
  const fromInit = morvik_proclist(1.9);
  assert.equal(fromInit[0][1], 1);
  assert.ok(pids(fromInit).includes(root.pid));

  // The largest pid is taken as asked; no such process exists.
  assert.deepEqual(morvik_proclist(2147483647), []);
  killTree(root);
});

test('a process that has exited is absent and leaves no hole', async () => {
  const root = spawnTree('sleep 300 & sleep 300 & sleep 300 & wait');
  const before = await waitFor('three children', () => {
    const found = morvik_proclist(root.pid);
    return found.length === 3 && found;
  });
  const gone = before[1][0];
  process.kill(gone, 'SIGKILL');
  // bash reaps it; until then it is a zombie and still listed.
  const afterExit = await waitFor('the killed child to be reaped', () => {
    const found = morvik_proclist(root.pid);
    return !pids(found).includes(gone) && found;
  });
  assert.deepEqual(pids(afterExit), [before[0][0], before[2][0]]);
  assert.deepEqual(Object.keys(afterExit), ['0', '1']);
  killTree(root);
});

test('names with ") (" parse, an empty name leaves the process out', async () => {
  // A subshell renamed "p) (q" keeps running with a child; two short-lived
  // subshells rename themselves "a) (b" and "" and stay zombies under a parent
  // that never reaps them. They exit only once that parent has become sleep:
  // bash itself would reap them. Zombies have no command line, so they go by
  // the kernel's name.
  const root = spawnTree(`
    ( printf 'p) (q' > /proc/$BASHPID/comm; sleep 300 & wait ) &
    (
      parent=$BASHPID
      untilReaper() { until read -r comm < /proc/$parent/comm && [ "$comm" = sleep ]; do sleep 0.01; done; }
      ( printf 'a) (b' > /proc/$BASHPID/comm; untilReaper ) &
      ( printf '\\0' > /proc/$BASHPID/comm; untilReaper ) &
      exec -a zombie-parent sleep 300
    ) &
    wait`);

  const { entries, renamed, parent, zombies } = await waitFor('the renamed processes', () => {
    const table = procTable();
    const [renamedRow] = table.filter((row) => row[1] === 'p) (q' && row[3] === root.pid);
    const [parentRow] = table.filter((row) => row[3] === root.pid && row[1] === 'sleep');
    if (!renamedRow || !parentRow) return false;
    const zombies = table.filter((row) => row[3] === parentRow[0] && row[2] === 'Z');
    const found = morvik_proclist(root.pid);
    const renamedHasChild = found.some((entry) => entry[1] === renamedRow[0]);
    return zombies.length === 2 && renamedHasChild && {
      entries: found,
      renamed: renamedRow[0],
      parent: parentRow[0],
      zombies,
    };
  });

  // The renamed process is found, and so is its child, which the search only
  // reaches through it.
  assert.deepEqual(
    entries.filter((entry) => entry[1] === root.pid).map((entry) => entry[0]).sort(),
    [renamed, parent].sort(),
  );
  assert.deepEqual(byName(entries, 'sleep').map((entry) => entry[1]), [renamed]);
  // Of the two zombies only the one with a name is listed, under its parent.
  assert.deepEqual(zombies.map((row) => row[1]).sort(), ['', 'a) (b']);
  const underParent = entries.filter((entry) => entry[1] === parent);
  assert.deepEqual(underParent.map((entry) => entry[2]), ['a) (b']);
  killTree(root);
});
