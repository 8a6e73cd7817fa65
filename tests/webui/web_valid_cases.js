// The page's value checks (app.js) run through the case table the server's checks are tested
// with (web_valid_cases.json): each case must give the same sentence on both sides.
//   node web_valid_cases.js APP_JS CASES_JSON
'use strict';
const fs = require('fs');
const vm = require('vm');

const [appPath, casesPath] = process.argv.slice(2);
// The page's script without a browser: only its top-level hook needs a document.
const context = { document: { addEventListener() {} }, TextEncoder };
vm.createContext(context);
vm.runInContext(`${fs.readFileSync(appPath, 'utf8')}\nthis.checkValue = checkValue;`, context);

let failed = 0;
const cases = JSON.parse(fs.readFileSync(casesPath, 'utf8'));
for (const c of cases) {
  const why = context.checkValue(c.kind, c.value, c.min, c.max);
  if (why !== c.why) {
    failed++;
    console.log(`${c.kind} ${JSON.stringify(c.value)} (${c.min}, ${c.max}): page says ${JSON.stringify(why)}, ` +
                `server ${JSON.stringify(c.why)}`);
  }
}
console.log(`${cases.length - failed} of ${cases.length} cases as the server's checks`);
process.exit(failed ? 1 : 0);
