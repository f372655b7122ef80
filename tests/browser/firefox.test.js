// The pages in Firefox (Gecko, Debian's firefox-esr) through WebDriver BiDi with puppeteer-core,
// against the real program: the scenarios that every engine runs (scenarios.js), the transfer page
// at 390 × 844 and the control page's send flow.
'use strict';
const { describe, before, after } = require('node:test');
const { firefox } = require('./drivers');
const scenarios = require('./scenarios');

const engine = firefox();
before(() => engine.start());
after(() => engine.stop());

describe('Firefox, phone-sized', () => scenarios.run(scenarios.transfer, engine));
describe('Firefox, control page', () => scenarios.run(scenarios.control, engine));
