// Types of the process-tree addon's Node entry.

/** One descendant process, read from /proc at the moment of the call. */
export type ProcessEntry = [
  /** Process id. */
  pid: number,
  /** Parent process id; 0 when the process table names none. */
  ppid: number,
  /** First command-line element, or the kernel's name when that is empty. */
  name: string,
  /** MORVIK_SPAWNED_BY_EXTENSION_ID of the process; "" when absent or unreadable. */
  extensionId: string,
  /** User plus kernel CPU time in milliseconds, rounded down. */
  cpuTimeMs: number,
  /** Resident memory in MiB, rounded down. */
  memoryMiB: number,
];

/**
 * The descendants of `pid` (by default, and for anything but a number in
 * (0, 2147483647], of the calling process), breadth first, at most 4096,
 * without `pid` itself. Never throws for its argument.
 */
export function morvik_proclist(pid?: number): ProcessEntry[];
