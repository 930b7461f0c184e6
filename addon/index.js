'use strict';
// notifyperm: check([request]) tells whether this application may show notifications and,
// with request true while the user has not decided yet, lets macOS ask the user. The
// promise resolves with "not-determined", "denied", "authorized" or "unknown"; it is never
// rejected.
//
// The plug-in is a Node-API module for macOS 11 or later on 64-bit Arm. It is loaded once,
// when this file is first required: the prebuilt bundle in prebuilds/darwin-arm64/ when the
// package carries one, else the bundle `npm run build` made in build/. On any other system,
// or without either bundle, requiring this file throws.
const fs = require('node:fs');
const path = require('node:path');

const PLATFORM = 'darwin-arm64';

function load() {
  const here = `${process.platform}-${process.arch}`;
  if (here !== PLATFORM) {
    throw new Error(`notifyperm works only on macOS on 64-bit Arm (${PLATFORM}), not on ${here}`);
  }
  const places = [
    path.join(__dirname, 'prebuilds', PLATFORM, 'notifyperm.node'),
    path.join(__dirname, 'build', 'notifyperm.node'),
  ];
  for (const file of places) {
    if (fs.existsSync(file)) return require(file);
  }
  throw new Error(`notifyperm: no plug-in at ${places.join(' or ')}; ` +
                  `build it with "npm run build" in ${__dirname}`);
}

module.exports = load();
