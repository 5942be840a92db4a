'use strict';
// Benchmark of one call of the process-tree addon on trees of about 100, 1000
// and 4096 descendants, beside spawning `ps` from Node and the plain C++ floor
// (build/bench/proclist_floor_bench) reading the same /proc files once per
// process. Prints ms per call and the ratios; the goal is the addon within 1.5x
// of the floor. Not a test: it asserts nothing and its figures vary with load.
//
// Usage: node bench/proclist_bench.js [100] [1000] [4096]
//   (MORVIK_BUILD_DIR selects the build, default build/; needs the target
//   proclist_floor_bench, built when MORVIK_BENCH is on)
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');

const buildDir = path.resolve(process.env.MORVIK_BUILD_DIR || path.join(__dirname, '..', 'build'));
process.env.MORVIK_BUILD_DIR = buildDir;
const { morvik_proclist } = require('../packages/proclist');
const floorProgram = path.join(buildDir, 'bench', 'proclist_floor_bench');

// Two levels below the root: `groups` children with `leaves` children each,
// so groups * (leaves + 1) descendants. Arguments pick sizes (100, 1000, 4096).
const shapes = [
  { groups: 10, leaves: 9 },
  { groups: 20, leaves: 49 },
  { groups: 64, leaves: 63 },
].filter(
  ({ groups, leaves }) =>
    process.argv.length <= 2 || process.argv.slice(2).map(Number).includes(groups * (leaves + 1)),
);
// Each figure is the best of a few interleaved rounds, so that a burst of
// load on the machine hits all three alike.
const rounds = 5;
const secondsPerMeasure = 0.3;

const roots = new Set();
function killAll() {
  for (const root of roots) {
    try {
      process.kill(-root.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(1));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Kills every tree and waits until its processes are gone, so that dying
// processes do not weigh on the next measurement.
async function removeTrees() {
  killAll();
  for (const root of roots) {
    const deadline = Date.now() + 60000;
    for (;;) {
      try {
        process.kill(-root.pid, 0);
      } catch {
        break;
      }
      if (Date.now() > deadline) throw new Error(`tree ${root.pid} did not go away`);
      await sleep(100);
    }
  }
  roots.clear();
}

async function spawnTree({ groups, leaves }) {
  const root = spawn(floorProgram, ['tree', String(groups), String(leaves)], {
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true,
  });
  roots.add(root);
  await new Promise((resolve, reject) => {
    root.stdout.once('data', resolve);
    root.once('exit', (code) => reject(new Error(`tree maker ended with ${code}`)));
  });
  return { root, expected: groups * (leaves + 1) };
}

// Runs fn repeatedly for about secondsPerMeasure; ms per call.
function msPerCall(fn) {
  fn();
  let calls = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    fn();
    calls += 1;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  } while (elapsed < secondsPerMeasure * 1000 || calls < 3);
  return elapsed / calls;
}

function floorMsPerCall(rootPid) {
  // Calibrate with one call, then run about secondsPerMeasure worth.
  const once = Number(execFileSync(floorProgram, ['read', String(rootPid), '1']).toString().split(' ')[1]);
  const calls = Math.max(3, Math.round((secondsPerMeasure * 1000) / Math.max(once, 0.01)));
  const [count, ms] = execFileSync(floorProgram, ['read', String(rootPid), String(calls)])
    .toString()
    .trim()
    .split(' ')
    .map(Number);
  return { count, ms };
}

const psArgs = ['-e', '-o', 'pid,ppid,comm,time,rss'];

async function main() {
  console.log('descendants   addon ms   floor ms   ps ms   addon/floor   ps/addon');
  for (const shape of shapes) {
    const { root, expected } = await spawnTree(shape);
    const found = morvik_proclist(root.pid).length;
    let [addon, floor, ps, floorCount] = [Infinity, Infinity, Infinity, 0];
    for (let round = 0; round < rounds; round += 1) {
      addon = Math.min(addon, msPerCall(() => morvik_proclist(root.pid)));
      const measured = floorMsPerCall(root.pid);
      floor = Math.min(floor, measured.ms);
      floorCount = measured.count;
      ps = Math.min(ps, msPerCall(() => spawnSync('ps', psArgs, { maxBuffer: 64 << 20 })));
    }
    if (found !== expected || floorCount !== expected) {
      console.log(`  (tree of ${expected}: the addon saw ${found}, the floor ${floorCount})`);
    }
    const cells = [
      [found, 11],
      [addon.toFixed(2), 10],
      [floor.toFixed(2), 10],
      [ps.toFixed(2), 7],
      [(addon / floor).toFixed(2), 13],
      [(ps / addon).toFixed(1), 10],
    ];
    console.log(cells.map(([value, width]) => String(value).padStart(width)).join(' '));
    await removeTrees();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
