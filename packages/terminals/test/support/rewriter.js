'use strict';
// A stand-in for a wrapper's snapshot rewriting: rewrites one file in place
// (write at offset 0, then truncate) in bursts at full speed with pauses of
// varying length between them, like output that flows and stops. Every
// snapshot has a different length and carries its sequence number in the
// frontmatter and in every screen row.
// Run as a program: rewriter.js <file> <durationMs>; prints the last number.

const fs = require('node:fs');

function snapshotFor(seq) {
  const lastCommands = [];
  for (let i = 0; i < seq % 6; i++) lastCommands.push({ command: `cmd ${seq}.${i}`, cwd: `/w/${seq}/${i}` });
  const rows = [];
  for (let i = 0; i < seq % 41; i++) rows.push(`row ${i} of ${seq} ${'#'.repeat((seq * 7 + i * 13) % 90)}`);
  const yaml = [`cwd: /w/${seq}`, `current_command: cmd ${seq}`];
  if (lastCommands.length === 0) yaml.push('last_commands: []');
  else {
    yaml.push('last_commands:');
    for (const c of lastCommands) yaml.push(`- command: ${c.command}`, `  cwd: ${c.cwd}`);
  }
  const screen = rows.join('\n');
  return {
    text: `---\n${yaml.join('\n')}\n---\n\n${screen}`,
    parsed: { cwd: `/w/${seq}`, currentCommand: `cmd ${seq}`, lastCommands, screen },
  };
}

function rewrite(file, durationMs) {
  const fd = fs.openSync(file, 'r+');
  const sleeper = new Int32Array(new SharedArrayBuffer(4));
  const end = Date.now() + durationMs;
  let seq = 1;
  for (let burst = 0; Date.now() < end; burst++) {
    const burstEnd = Date.now() + (burst * 17) % 40;
    do {
      seq += 1;
      const bytes = Buffer.from(snapshotFor(seq).text);
      fs.writeSync(fd, bytes, 0, bytes.length, 0);
      fs.ftruncateSync(fd, bytes.length);
    } while (Date.now() < burstEnd);
    Atomics.wait(sleeper, 0, 0, (burst * 37) % 130);
  }
  fs.closeSync(fd);
  process.stdout.write(`${seq}\n`);
}

if (require.main === module) rewrite(process.argv[2], Number(process.argv[3]));

module.exports = { snapshotFor };
