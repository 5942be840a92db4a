// Types of the snapshot-file reader.

/** A command that was started in a wrapped shell, with the directory it was started in. */
export interface CommandRecord {
  command: string;
  cwd: string;
}

/** The content of one snapshot file. */
export interface Snapshot {
  /** Directory reported with the last command start; empty before any command. */
  cwd: string;
  /** Command line of the last command start; empty before any command. */
  currentCommand: string;
  /** Up to five commands started before the current one, oldest first. */
  lastCommands: CommandRecord[];
  /** Plain text of the wrapped terminal's screen. */
  screen: string;
}

/** A snapshot file that could not be read whole. */
export interface UnreadableSnapshot {
  error: string;
}

/** One snapshot file of the calling user, as listTerminals finds it. */
export interface Terminal {
  /** Process id of the wrapper, taken from the file name. */
  pid: number;
  path: string;
  mtimeMs: number;
  /** Modified within staleAfterMs and the wrapper's process exists. */
  live: boolean;
  /** The content fields are null (lastCommands empty) when error is set. */
  cwd: string | null;
  currentCommand: string | null;
  lastCommands: CommandRecord[];
  screen: string | null;
  /** Why the file could not be read whole, or null. */
  error: string | null;
}

export interface ListOptions {
  /** Snapshot directory; defaults to terminalsDir(). */
  dir?: string;
  /** Age of the modification time after which a file is stale; default 5000. */
  staleAfterMs?: number;
  /** How long a file must have been left alone before it is read; default 50. */
  settleMs?: number;
}

export interface ReadOptions {
  /** Tries before the file is reported unreadable; default 8. */
  attempts?: number;
  /** How long the file must have been left alone before it is read; default 50. */
  settleMs?: number;
  /** Reject a file not owned by this user id. */
  uid?: number;
}

export const DEFAULT_STALE_AFTER_MS: number;
export const DEFAULT_SETTLE_MS: number;

/** The snapshot directory: ".terminals" under MORVIK_TMPDIR, else TMPDIR, else /tmp. */
export function terminalsDir(env?: Record<string, string | undefined>): string;

/** Parses the text of a snapshot file; throws when it is not a whole snapshot. */
export function parseSnapshot(text: string): Snapshot;

/** Reads one snapshot file consistently; never rejects. */
export function readSnapshot(path: string, options?: ReadOptions): Promise<Snapshot | UnreadableSnapshot>;

/** Every snapshot file of the calling user in the directory, newest first. */
export function listTerminals(options?: ListOptions): Promise<Terminal[]>;
