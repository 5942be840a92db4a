'use strict';
// Drives an interactive shell headlessly for the end-to-end tests: util-linux
// `script` gives it a pseudo-terminal (optionally with the terminal wrapper
// in between), keystrokes go in through script's standard input and all
// terminal output is collected. Shells start from a throw-away home with only
// the shell hook sourced (twice, which must change nothing) and the prompt
// "READY> ". The shell starts in that home, as the wrapper starts its child. Every wait has a deadline and reports what was seen on failure.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const HOOKS = path.resolve(__dirname, '../../../terminal-wrapper/shell-integration');
const PROMPT = 'READY> ';
const MARKER = '\x1b]9998;';

function shellQuote(text) {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// The command line and files that start each shell with its hook loaded.
const SHELLS = {
  bash(home) {
    const rc = path.join(home, 'bashrc');
    const hook = path.join(HOOKS, 'morvik.bash');
    fs.writeFileSync(rc, [
      `PS1=${shellQuote(PROMPT)}`,
      `HISTFILE=${shellQuote(path.join(home, 'bash_history'))}`,
      'HISTCONTROL=ignorespace',
      `source ${shellQuote(hook)}`,
      `source ${shellQuote(hook)}`,
      '',
    ].join('\n'));
    return ['bash', '--noprofile', '--rcfile', rc, '-i'];
  },
  zsh(home) {
    const hook = path.join(HOOKS, 'morvik.zsh');
    fs.writeFileSync(path.join(home, '.zshrc'), [
      `PROMPT=${shellQuote(PROMPT)}`,
      `HISTFILE=${shellQuote(path.join(home, 'zsh_history'))}`,
      'setopt hist_ignore_space',
      `source ${shellQuote(hook)}`,
      `source ${shellQuote(hook)}`,
      '',
    ].join('\n'));
    return ['zsh', '-i'];
  },
  fish(home) {
    const hook = path.join(HOOKS, 'morvik.fish');
    const init = [
      'set -g fish_greeting',
      // fish's paste mode drops a pasted tab; this puts it into the line.
      "bind -M paste \\t 'commandline -i \\t'",
      `function fish_prompt; printf '%s' ${shellQuote(PROMPT)}; end`,
      `source ${shellQuote(hook)}`,
      `source ${shellQuote(hook)}`,
    ].join('; ');
    return ['fish', '--no-config', '-i', '-C', init];
  },
};

function available(program) {
  return (process.env.PATH ?? '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, program), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

class ShellSession {
  // shell: a key of SHELLS; root: an empty directory owned by the test;
  // wrapper: path of the terminal wrapper, or null to run the shell directly.
  constructor(shell, root, wrapper) {
    const home = path.join(root, 'home');
    fs.mkdirSync(home, { recursive: true });
    this.home = home;
    const argv = SHELLS[shell](home);
    const command = [wrapper, ...argv].filter((a) => a !== null).map(shellQuote).join(' ');
    this.output = Buffer.alloc(0);
    this.child = spawn('script', ['-qfec', `stty rows 40 cols 120; exec ${command}`, '/dev/null'], {
      cwd: home,
      stdio: ['pipe', 'pipe', 'pipe'],
      env: {
        PATH: process.env.PATH,
        HOME: home,
        ZDOTDIR: home,
        XDG_CONFIG_HOME: path.join(home, 'config'),
        XDG_DATA_HOME: path.join(home, 'data'),
        TERM: 'xterm-256color',
        LANG: 'C.UTF-8',
        LC_ALL: 'C.UTF-8',
        SHELL: '/bin/sh',
        MORVIK_TMPDIR: root,
      },
    });
    this.listeners = new Set();
    const append = (chunk) => {
      this.output = Buffer.concat([this.output, chunk]);
      for (const listener of this.listeners) listener();
    };
    this.child.stdout.on('data', append);
    this.child.stderr.on('data', append);
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  text() {
    return this.output.toString('latin1');
  }

  // Resolves once predicate(text) returns something other than undefined.
  waitFor(what, predicate, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const value = predicate(this.text());
        if (value === undefined) return false;
        done();
        resolve(value);
        return true;
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${what}; output so far:\n${JSON.stringify(this.text().slice(-3000))}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.listeners.delete(check);
      };
      this.listeners.add(check);
      check();
    });
  }

  // Waits for the prompt that follows the n-th preexec sequence (n = 0: the
  // first prompt).
  waitForPrompt(n) {
    return this.waitFor(`prompt after command ${n}`, (text) => {
      let at = 0;
      for (let i = 0; i < n; i++) {
        const found = text.indexOf(MARKER, at);
        if (found < 0) return undefined;
        at = found + MARKER.length;
      }
      return text.indexOf(PROMPT, at) >= 0 ? true : undefined;
    });
  }

  // Types a command line and Enter; pasted (bracketed) so that tabs and line
  // feeds reach the line editor as text, or typed key by key when paste is
  // false (a paste would lose a leading space in fish).
  run(line, { paste = true } = {}) {
    const body = paste ? `\x1b[200~${line}\x1b[201~` : line;
    this.child.stdin.write(Buffer.from(`${body}\r`, 'utf8'));
  }

  // The payloads of the preexec sequences seen so far, decoded as UTF-8.
  sequences() {
    const text = this.text();
    const found = [];
    for (let at = text.indexOf(MARKER); at >= 0; at = text.indexOf(MARKER, at + 1)) {
      const end = text.indexOf('\x07', at);
      if (end < 0) break;
      found.push(Buffer.from(text.slice(at + MARKER.length, end), 'latin1').toString('utf8'));
    }
    return found;
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.write('exit\r');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

module.exports = { ShellSession, SHELLS, available };
