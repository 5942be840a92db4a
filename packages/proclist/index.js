'use strict';
// Node entry of the process-tree addon: loads the native module from the build
// directory (MORVIK_BUILD_DIR, else the repository's build/) and re-exports its
// one function.
const path = require('node:path');

const buildDir = process.env.MORVIK_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const native = require(path.join(path.resolve(buildDir), 'morvik_proclist.node'));

module.exports = { morvik_proclist: native.morvik_proclist };
