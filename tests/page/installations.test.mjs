// The Installations page: the latest row, the version history with its filter, the row actions, Refresh and
// the uninstall dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const nothingInstalled = fixture("status-nothing-installed");
const installedStatus = fixture("status-installed");
const releases = fixture("releases");
const [rollingLatest, fixed073] = installedStatus.installed_versions;
const LIST_FAILS = { error: "Could not download the release catalog." };
const STARTUP_CALLS = 5;

function installation({ id, version = null, rolling = false, problem = false, download_id = null, source = null }) {
  return { id, path: id, version, bytes: 1_000_000, active: false, source, download_id, rolling, problem };
}

function statusWith(installed, changes = {}) {
  return { ...nothingInstalled, installed_versions: installed, ...changes };
}

const A = "/home/player/Games/Ulvenard/a";
const B = "/home/player/Games/Ulvenard/b";
const C = "/home/player/Games/Ulvenard/c";

// Each row as [title, description, "button text" with "*" for the primary class and "(off)" when disabled].
async function rows(launcher) {
  return launcher.page.evaluate(() => {
    const read = (row) => {
      const buttons = [...row.querySelectorAll(".row-actions button")].map(
        (button) => `${button.textContent}${button.classList.contains("small-primary") ? "*" : ""}${button.disabled ? " (off)" : ""}`,
      );
      const path = row.querySelector(".path");
      if (path.title !== path.textContent) return ["(tooltip differs)"];
      return [row.querySelector("strong").textContent, path.textContent, ...buttons];
    };
    const latest = [...document.querySelectorAll("#latest-installation > *")];
    // The filter hides rows rather than dropping them: the history is what shows.
    const history = [...document.querySelectorAll("#installation-list > :not([hidden])")];
    return {
      latest: latest.length === 1 && latest[0].classList.contains("latest-row") ? read(latest[0]) : "(not one latest row)",
      history: history.map((row) => (row.classList.contains("installation-row") ? read(row) : `${row.className}: ${row.textContent}`)),
    };
  });
}

async function openInstallations(status, listReply = { value: releases }, extra = {}) {
  const launcher = await browser.open({ replies: { ...startupReplies({ status }), list_downloads: listReply, ...extra } });
  await launcher.waitFor("patch_notes");
  await launcher.page.click("#tab-installations");
  // Refresh is enabled once the start-up action has ended and its closing redraw has built the rows.
  await launcher.page.waitForFunction(() => !document.getElementById("refresh-versions").disabled);
  return launcher;
}

async function callsAfterStartUp(launcher) {
  return (await launcher.calls()).slice(STARTUP_CALLS);
}

const cases = [
  {
    name: "no release list and nothing installed",
    status: nothingInstalled,
    list: LIST_FAILS,
    expect: {
      latest: ["Latest release", "Release catalog unavailable", "Update* (off)"],
      history: ["quiet empty: No version history is available right now."],
    },
  },
  {
    name: "no release list, a single export as the developer source",
    status: statusWith([], { source: "/home/player/exports/nightly" }),
    list: { value: [] },
    expect: {
      latest: ["Latest release", "Release catalog unavailable", "Update*"],
      history: ["quiet empty: No version history is available right now."],
    },
  },
  {
    name: "the newest release installed only as the latest release",
    status: installedStatus,
    list: { value: releases },
    expect: {
      latest: ["Latest release", "0.8.0-alpha · Installed", "Play*", "Repair", "Uninstall"],
      history: [
        ["0.8.0-alpha", "Installed through Latest release", "Keep version*"],
        ["0.7.3-alpha", fixed073.path, "Play*", "Repair", "Uninstall"],
        ["0.7.2-alpha", "Available to install", "Install*"],
      ],
    },
  },
  {
    name: "the latest release installation holds an older release",
    status: statusWith([installation({ id: A, version: "0.7.3-alpha", rolling: true })]),
    list: { value: releases },
    expect: {
      latest: ["Latest release", "0.8.0-alpha · 0.7.3-alpha installed", "Update*", "Repair", "Uninstall"],
      history: [
        ["0.8.0-alpha", "Available to install", "Install*"],
        ["0.7.3-alpha", "Available to install", "Install*"],
        ["0.7.2-alpha", "Available to install", "Install*"],
      ],
    },
  },
  {
    name: "the ready copy is the latest release installation and has a problem",
    status: { ...installedStatus, installed_versions: [{ ...rollingLatest, problem: true }, fixed073] },
    list: { value: releases },
    expect: {
      latest: ["Latest release", "0.8.0-alpha · Installed", "Repair*", "Uninstall"],
      history: [
        ["0.8.0-alpha", "Installed through Latest release", "Keep version*"],
        ["0.7.3-alpha", fixed073.path, "Play*", "Repair", "Uninstall"],
        ["0.7.2-alpha", "Available to install", "Install*"],
      ],
    },
  },
  {
    name: "a fixed copy with a problem, two copies of one release, leftovers after the list",
    status: statusWith([
      installation({ id: A, version: "0.8.0-alpha" }),
      installation({ id: B, version: "0.8.0-alpha", problem: true }),
      installation({ id: "/x/0.9.0", version: "0.9.0-beta", download_id: "f".repeat(64) }),
      installation({ id: C }),
    ]),
    list: { value: releases },
    expect: {
      latest: ["Latest release", "0.8.0-alpha · Installed", "Play*"],
      history: [
        ["0.8.0-alpha", A, "Play*", "Repair", "Uninstall"],
        ["0.8.0-alpha", B, "Repair*", "Uninstall"],
        ["0.7.3-alpha", "Available to install", "Install*"],
        ["0.7.2-alpha", "Available to install", "Install*"],
        ["0.9.0-beta", "/x/0.9.0", "Play*", "Repair", "Uninstall"],
        ["Local build", C, "Play*", "Repair", "Uninstall"],
      ],
    },
  },
  {
    name: "the release list failed at start-up: every fixed build is a leftover",
    status: installedStatus,
    list: LIST_FAILS,
    expect: {
      latest: ["Latest release", "0.8.0-alpha · Installed", "Play*", "Repair", "Uninstall"],
      history: [["0.7.3-alpha", fixed073.path, "Play*", "Repair", "Uninstall"]],
    },
  },
  {
    name: "no release list, a local build ready",
    status: statusWith([installation({ id: C })]),
    list: LIST_FAILS,
    expect: {
      latest: ["Latest release", "Local build · Installed", "Play*"],
      history: [["Local build", C, "Play*", "Repair", "Uninstall"]],
    },
  },
  {
    name: "the game running",
    status: { ...installedStatus, running: true },
    list: { value: releases },
    expect: {
      latest: ["Latest release", "0.8.0-alpha · Installed", "Play* (off)", "Repair (off)", "Uninstall (off)"],
      history: [
        ["0.8.0-alpha", "Installed through Latest release", "Keep version* (off)"],
        ["0.7.3-alpha", fixed073.path, "Play* (off)", "Repair (off)", "Uninstall (off)"],
        ["0.7.2-alpha", "Available to install", "Install* (off)"],
      ],
    },
  },
];

test("the latest row and the history from the status and releases", { concurrency: 3 }, async (t) => {
  await Promise.all(
    cases.map((c) =>
      t.test(c.name, async () => {
        const launcher = await openInstallations(c.status, c.list);
        assert.deepEqual(await rows(launcher), c.expect);
        // Refresh stays usable while the game runs.
        assert.equal(await launcher.page.locator("#refresh-versions").isDisabled(), false);
        await launcher.close();
      }),
    ),
  );
});

test("the rows are built only while the page shows, and each row carries its release picture", async () => {
  const status = statusWith([installation({ id: A, version: "0.4.0-alpha" }), installation({ id: C })]);
  const launcher = await browser.open({
    replies: startupReplies({ status, releases: [...releases, { version: "0.4.0-alpha", id: "4".repeat(64) }] }),
  });
  await launcher.idle();
  assert.equal(await launcher.page.locator("#latest-installation > *").count(), 0);
  assert.equal(await launcher.page.locator("#installation-list > *").count(), 0);
  await launcher.page.click("#tab-installations");
  const icons = await launcher.page.evaluate(() =>
    [...document.querySelectorAll(".installation-row")].map((row) => {
      const icon = row.firstElementChild;
      return [row.querySelector("strong").textContent, icon.className, icon.getAttribute("src"), icon.alt];
    }),
  );
  assert.deepEqual(icons, [
    ["Latest release", "installation-icon", "earth.png", ""],
    ["0.8.0-alpha", "installation-icon", "mars.png", ""],
    ["0.7.3-alpha", "installation-icon", "note-icons/stairs.png", ""],
    ["0.7.2-alpha", "installation-icon", "note-icons/map.png", ""],
    ["0.4.0-alpha", "installation-icon butterfly", "note-icons/butterfly.png", ""],
    ["Local build", "installation-icon", "earth.png", ""],
  ]);
  await launcher.close();
});

test("the filter narrows the history by version text, trimmed and in any case", async () => {
  const status = statusWith([installation({ id: "/x/1.0.0", version: "1.0.0" }), installation({ id: A, version: "0.7.3-alpha" }), installation({ id: C })]);
  const launcher = await openInstallations(status);
  await launcher.idle();
  const before = (await launcher.commands()).length;
  const titles = async () => (await rows(launcher)).history.map((row) => (Array.isArray(row) ? row[0] : row));
  const filters = [
    { query: "  ALPHA ", titles: ["0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha"] },
    { query: "local", titles: ["Local build"] },
    { query: "1.0", titles: ["1.0.0"] },
    { query: "0.7.", titles: ["0.7.3-alpha", "0.7.2-alpha"] },
    { query: "zzz", titles: ["quiet empty: No versions match your search."] },
    { query: "", titles: ["0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha", "1.0.0", "Local build"] },
  ];
  for (const f of filters) {
    await launcher.page.fill("#version-filter", f.query);
    assert.deepEqual(await titles(), f.titles, JSON.stringify(f.query));
    assert.equal((await rows(launcher)).latest[0], "Latest release", "the latest row is never filtered");
  }
  assert.equal((await launcher.commands()).length, before, "filtering asks nothing");

  // The text survives tab switches and redraws.
  await launcher.page.fill("#version-filter", "alpha");
  await launcher.page.click("#tab-play");
  await launcher.page.click("#tab-installations");
  assert.equal(await launcher.page.inputValue("#version-filter"), "alpha");
  assert.deepEqual(await titles(), ["0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha"]);
  await launcher.close();
});

// Newest first, the pre-release words in turn, so that each word keeps rows all down the list.
function longList(length) {
  const words = ["alpha", "beta", "rc.1"];
  return Array.from({ length }, (_, i) => {
    const n = length - i;
    return { version: `0.${Math.floor(n / 10)}.${n % 10}-${words[n % 3]}`, id: `release-${n}` };
  });
}

// What the player and a screen reader get of a long history: every drawn row is the one the filter puts at
// its place in the whole list, which it tells with its size and position; the rows in the window follow
// each other without a hole and reach the list's ends where those are in the window. Gives the problems
// found (none when right) and the titles of the rows in the window.
async function historyView(launcher, expected) {
  return launcher.page.evaluate((want) => {
    const problems = [];
    const list = document.getElementById("installation-list");
    const top = document.querySelector(".topbar").getBoundingClientRect().bottom;
    const bottom = document.querySelector(".footer").getBoundingClientRect().top;
    const rows = [...list.querySelectorAll(".installation-row")].filter((row) => row.getClientRects().length > 0);
    const seen = [];
    for (const row of rows) {
      const title = row.querySelector("strong").textContent;
      const place = Number(row.getAttribute("aria-posinset"));
      if (row.getAttribute("role") !== "listitem" || Number(row.getAttribute("aria-setsize")) !== want.length) {
        problems.push(`${title}: role ${row.getAttribute("role")}, size ${row.getAttribute("aria-setsize")}`);
      }
      if (want[place - 1] !== title) problems.push(`${title} drawn at ${place}, where ${want[place - 1]} belongs`);
      const box = row.getBoundingClientRect();
      if (box.bottom > top && box.top < bottom) seen.push({ title, place, box });
    }
    const box = list.getBoundingClientRect();
    const from = Math.max(box.top, top);
    const to = Math.min(box.bottom, bottom);
    if (want.length > 0 && to > from) {
      if (seen.length === 0) problems.push("no row in the window");
      else {
        if (seen[0].box.top > from + 1) problems.push(`a hole above ${seen[0].title}`);
        if (seen.at(-1).box.bottom < to - 8) problems.push(`a hole below ${seen.at(-1).title}`);
        if (box.top >= top && seen[0].place !== 1) problems.push(`the list starts at ${seen[0].title}`);
        if (box.bottom <= bottom && seen.at(-1).place !== want.length) problems.push(`the list ends at ${seen.at(-1).title}`);
      }
      seen.forEach((row, index) => {
        if (index > 0 && (row.place !== seen[index - 1].place + 1 || row.box.top - seen[index - 1].box.bottom > 8)) {
          problems.push(`${row.title} does not follow ${seen[index - 1].title}`);
        }
      });
    }
    if (list.getAttribute("role") !== (want.length > 0 ? "list" : null)) problems.push(`the list's role ${list.getAttribute("role")}`);
    return { problems, titles: seen.map((row) => row.title) };
  }, expected);
}

// The page's clock stands still, so no animation frame of the page runs: each scroll is waited for by its
// event, which the page handles first.
async function scrollTo(launcher, to) {
  await launcher.page.evaluate(
    (where) =>
      new Promise((resolve) => {
        const end = document.documentElement.scrollHeight - innerHeight;
        const y = Math.round({ end, middle: end / 2, top: 0 }[where]);
        if (Math.abs(scrollY - y) < 1) return resolve();
        addEventListener("scroll", () => resolve(), { once: true });
        window.scrollTo(0, y);
      }),
    to,
  );
}

// Turns the mouse wheel until the page has scrolled `by` pixels, or as far as it goes.
async function wheel(launcher, by) {
  const start = await launcher.page.evaluate(() => {
    window.scrolls ??= 0;
    addEventListener("scroll", () => (window.scrolls += 1));
    return { y: scrollY, end: document.documentElement.scrollHeight - innerHeight, scrolls: window.scrolls };
  });
  const goal = Math.min(Math.max(start.y + by, 0), start.end);
  await launcher.page.mouse.move(640, 400);
  await launcher.page.mouse.wheel(0, by);
  await launcher.page.waitForFunction(([y, scrolls]) => Math.abs(scrollY - y) < 1 && window.scrolls > scrolls, [goal, start.scrolls]);
}

async function assertHistory(launcher, expected, message) {
  const view = await historyView(launcher, expected);
  assert.deepEqual(view.problems, [], message);
  return view.titles;
}

test("with a long release list every row follows the filter, the last ones too", async () => {
  const long = longList(240);
  const launcher = await openInstallations(nothingInstalled, { value: long });
  await launcher.idle();
  const expected = (query) => long.map((release) => release.version).filter((version) => version.includes(query));
  await launcher.page.focus("#version-filter");
  // Typed key by key; the page's clock stands still meanwhile, so no timer or frame of the page runs
  // between a key and the check after it: every row follows each key at once.
  const steps = [
    { keys: ["r", "c"], queries: ["r", "rc"] },
    { keys: ["Backspace", "Backspace", "a", "l", "p", "h", "a"], queries: ["r", "", "a", "al", "alp", "alph", "alpha"] },
    { keys: ["Backspace", "Backspace", "Backspace", "Backspace", "Backspace", "0", ".", "2"], queries: ["alph", "alp", "al", "a", "", "0", "0.", "0.2"] },
    { keys: ["Backspace", "Backspace", "Backspace"], queries: ["0.", "0", ""] },
  ];
  for (const step of steps) {
    for (const [index, key] of step.keys.entries()) {
      await launcher.page.keyboard.press(key);
      const titles = await assertHistory(launcher, expected(step.queries[index]), JSON.stringify(step.queries[index]));
      assert.equal(titles[0], expected(step.queries[index])[0]);
    }
  }
  // Scrolled to the end, and to the middle with the filter changed there: the rows in the window are the
  // ones the query puts there.
  const scrolls = [
    { query: "", to: "end" },
    { query: "alpha", to: "end" },
    { query: "alpha", to: "middle" },
    { query: "rc", to: "middle" },
    { query: "", to: "middle" },
    { query: "0.1", to: "end" },
  ];
  for (const s of scrolls) {
    await launcher.page.fill("#version-filter", s.query);
    await scrollTo(launcher, s.to);
    const titles = await assertHistory(launcher, expected(s.query), JSON.stringify(s));
    if (s.to === "end") assert.equal(titles.at(-1), expected(s.query).at(-1), JSON.stringify(s));
    else assert.ok(titles.length > 3 && !titles.includes(expected(s.query)[0]), JSON.stringify(s));
  }
  await launcher.close();
});

// The focused control: its row's title and place, its action, and whether it lies in the window between the
// header and the footer.
async function focusedRow(launcher) {
  return launcher.page.evaluate(() => {
    const control = document.activeElement;
    const row = control.closest("#installation-list .installation-row");
    const box = control.getBoundingClientRect();
    const top = document.querySelector(".topbar").getBoundingClientRect().bottom;
    const bottom = document.querySelector(".footer").getBoundingClientRect().top;
    return {
      title: row?.querySelector("strong").textContent ?? control.id,
      place: Number(row?.getAttribute("aria-posinset") ?? 0),
      action: control.dataset.focusAction ?? null,
      inView: box.top >= top && box.bottom <= bottom,
    };
  });
}

test("Tab and Shift+Tab walk a long history in order past its drawn rows, each row scrolled into view", async () => {
  const long = longList(240);
  const launcher = await openInstallations(nothingInstalled, { value: long });
  await launcher.idle();
  const versions = long.map((release) => release.version);
  await launcher.page.fill("#version-filter", "alpha");
  const alpha = versions.filter((version) => version.includes("alpha"));
  await launcher.page.keyboard.press("Tab");
  const walk = [];
  for (let place = 1; place <= 60; place += 1) {
    walk.push({ place, focused: await focusedRow(launcher) });
    await launcher.page.keyboard.press("Tab");
  }
  for (let place = 61; place >= 50; place -= 1) {
    walk.push({ place, focused: await focusedRow(launcher) });
    await launcher.page.keyboard.press("Shift+Tab");
  }
  for (const step of walk) {
    assert.deepEqual(step.focused, { title: alpha[step.place - 1], place: step.place, action: "install", inView: true }, `row ${step.place}`);
  }
  await assertHistory(launcher, alpha, "the window follows the focus");
  // Into the list from the field before it: the first row; from the footer after it: the last one.
  await scrollTo(launcher, "middle");
  await launcher.page.focus("#version-filter");
  await launcher.page.keyboard.press("Tab");
  assert.deepEqual(await focusedRow(launcher), { title: alpha[0], place: 1, action: "install", inView: true });
  await launcher.page.focus("#open-settings");
  await launcher.page.keyboard.press("Shift+Tab");
  assert.deepEqual(await focusedRow(launcher), { title: alpha.at(-1), place: alpha.length, action: "install", inView: true });
  await assertHistory(launcher, alpha, "at the end of the walk");
  await launcher.close();
});

test("far down a long history a row's action acts on that row, and the focus comes back to it after the redraws", async () => {
  const long = longList(240);
  const launcher = await openInstallations(nothingInstalled, { value: long });
  await launcher.idle();
  const versions = long.map((release) => release.version);
  // Scrolled to the end by the wheel: the last row's Install.
  await wheel(launcher, 100000);
  await assertHistory(launcher, versions, "scrolled to the end");
  const last = launcher.page.locator("#installation-list .installation-row", { hasText: versions.at(-1) });
  await last.getByRole("button", { name: "Install" }).click();
  const download = await launcher.waitFor("download_release");
  assert.deepEqual((await launcher.calls()).at(-1), ["download_release", { catalog: null, version: versions.at(-1), parent: "/home/player/Games", repair: false }]);
  await launcher.resolve(download, { method: "full" });
  await launcher.idle();
  // The click gave the focus to the row's button; the action's redraws built the row anew twice.
  assert.deepEqual(await focusedRow(launcher), { title: versions.at(-1), place: versions.length, action: "install", inView: true });

  // By keyboard, a row walked to far from both ends, then scrolled away from by the wheel while its action runs.
  await scrollTo(launcher, "top");
  await launcher.page.focus("#version-filter");
  for (let place = 1; place <= 90; place += 1) await launcher.page.keyboard.press("Tab");
  assert.deepEqual(await focusedRow(launcher), { title: versions[89], place: 90, action: "install", inView: true });
  await launcher.page.keyboard.press("Enter");
  const second = await launcher.waitFor("download_release", 2);
  await wheel(launcher, -3000);
  await launcher.resolve(second, { method: "full" });
  await launcher.idle();
  assert.equal((await launcher.calls()).filter(([cmd]) => cmd === "download_release").at(-1)[1].version, versions[89]);
  const back = await focusedRow(launcher);
  assert.deepEqual({ ...back, inView: undefined }, { title: versions[89], place: 90, action: "install", inView: undefined });
  await launcher.page.keyboard.press("Tab");
  assert.deepEqual(await focusedRow(launcher), { title: versions[90], place: 91, action: "install", inView: true });
  await assertHistory(launcher, versions, "after the walk");
  await launcher.close();
});

test("row buttons start the Play page's actions", async (t) => {
  const actions = [
    {
      name: "the latest row plays its ready copy after choosing the latest release",
      status: { ...installedStatus, play_target: fixed073.id },
      click: ["#latest-installation", "Play"],
      calls: [
        ["manage_installation", { action: "latest", path: null }],
        ["launcher_status", "(none)"],
        ["play_game", { build: rollingLatest.id }],
        ["launcher_status", "(none)"],
      ],
      message: "Ulvenard launched.",
    },
    {
      name: "the latest row installs the newest release as the latest release",
      status: nothingInstalled,
      click: ["#latest-installation", "Update"],
      calls: [
        ["manage_installation", { action: "latest", path: null }],
        ["launcher_status", "(none)"],
        ["download_release", { catalog: null, version: null, parent: "/home/player/Games", repair: false }],
        ["launcher_status", "(none)"],
        ["list_downloads", { catalog: null }],
      ],
      message: "0.8.0-alpha is ready to play.",
    },
    {
      name: "the latest row's Repair repairs the latest release installation",
      status: installedStatus,
      click: ["#latest-installation", "Repair"],
      calls: [
        ["manage_installation", { action: "repair", path: rollingLatest.id }],
        ["launcher_status", "(none)"],
      ],
      message: "Repair complete.",
    },
    {
      name: "Keep version installs the newest release by its version",
      status: installedStatus,
      click: ["#installation-list .installation-row >> nth=0", "Keep version"],
      calls: [
        ["download_release", { catalog: null, version: "0.8.0-alpha", parent: "/home/player/Games", repair: false }],
        ["launcher_status", "(none)"],
      ],
      message: "0.8.0-alpha is ready to play.",
    },
    {
      name: "Install installs an older release by its version",
      status: installedStatus,
      click: ["#installation-list .installation-row >> nth=2", "Install"],
      calls: [
        ["download_release", { catalog: null, version: "0.7.2-alpha", parent: "/home/player/Games", repair: false }],
        ["launcher_status", "(none)"],
      ],
      message: "0.7.2-alpha is ready to play.",
    },
    {
      name: "a history row's Play chooses that version and starts it",
      status: installedStatus,
      click: ["#installation-list .installation-row >> nth=1", "Play"],
      calls: [
        ["manage_installation", { action: "select", path: fixed073.id }],
        ["launcher_status", "(none)"],
        ["play_game", { build: fixed073.id }],
        ["launcher_status", "(none)"],
      ],
      message: "Ulvenard launched.",
    },
    {
      name: "without an install location offered, Install asks for one and installs nothing",
      status: { ...installedStatus, parent: null },
      click: ["#installation-list .installation-row >> nth=2", "Install"],
      calls: [],
      message: "Choose a game install location in Settings.",
      kind: "error",
    },
  ];
  const extra = {
    manage_installation: { value: null },
    play_game: { value: null },
    download_release: { value: { method: "download", patch_bytes: 0, full_bytes: 1 } },
  };
  for (const a of actions) {
    await t.test(a.name, async () => {
      const launcher = await openInstallations(a.status, { value: releases }, extra);
      await launcher.idle();
      const [row, name] = a.click;
      await launcher.page.locator(row).getByRole("button", { name, exact: true }).click();
      await launcher.idle();
      assert.deepEqual(await callsAfterStartUp(launcher), a.calls);
      assert.deepEqual((await launcher.feedbackState())[0], { text: a.message, kind: a.kind ?? "", hidden: false });
      await launcher.close();
    });
  }
});

test("while an action runs every row button and Refresh are disabled", async () => {
  const launcher = await openInstallations(installedStatus);
  await launcher.idle();
  await launcher.page.locator("#latest-installation").getByRole("button", { name: "Repair" }).click();
  const repair = await launcher.waitFor("manage_installation");
  // Every row was rebuilt with its buttons disabled.
  const enabled = await launcher.page.locator(".installation-row button:enabled").count();
  assert.equal(enabled, 0);
  assert.equal(await launcher.page.locator("#refresh-versions").isDisabled(), true);
  await launcher.resolve(repair, null);
  await launcher.idle();
  assert.deepEqual(await launcher.commands().then((all) => all.slice(STARTUP_CALLS)), ["manage_installation", "launcher_status"]);
  await launcher.close();
});

test("Refresh reloads the release list and says when the catalog is unavailable", async (t) => {
  await t.test("a successful reload clears its message and redraws the rows", async () => {
    const launcher = await openInstallations(installedStatus, { value: releases.slice(1) });
    await launcher.idle();
    await launcher.setReply("list_downloads", null);
    await launcher.page.click("#refresh-versions");
    const list = await launcher.waitFor("list_downloads", 2);
    assert.equal(await launcher.text("#feedback"), "Checking for game releases…");
    await launcher.resolve(list, releases);
    await launcher.idle();
    assert.deepEqual(await launcher.feedbackState(), [
      { text: "", kind: "", hidden: false },
      { text: "", kind: "", hidden: false },
    ]);
    assert.equal((await rows(launcher)).history[0][0], "0.8.0-alpha");
    await launcher.close();
  });

  await t.test("a failed reload keeps the earlier list and marks the page offline", async () => {
    const launcher = await openInstallations(installedStatus);
    await launcher.idle();
    await launcher.setReply("list_downloads", LIST_FAILS);
    await launcher.page.click("#refresh-versions");
    await launcher.idle();
    assert.deepEqual((await launcher.feedbackState())[0], { text: "Release catalog unavailable.", kind: "error", hidden: false });
    assert.equal((await rows(launcher)).history.length, 3);
    assert.equal(await launcher.text("#play-detail"), "Offline · Installed versions available");
    await launcher.close();
  });

  await t.test("with nothing installed and no list the catalog's own error shows", async () => {
    const launcher = await openInstallations(nothingInstalled, LIST_FAILS);
    await launcher.idle();
    const unreachable = "Could not reach the download service.";
    await launcher.setReply("list_downloads", { error: unreachable });
    await launcher.page.click("#refresh-versions");
    await launcher.waitFor("list_downloads", 2);
    await launcher.idle();
    assert.deepEqual((await launcher.feedbackState())[0], { text: unreachable, kind: "error", hidden: false });
    await launcher.close();
  });
});

async function dialogState(launcher) {
  return launcher.page.evaluate(() => ({
    open: document.getElementById("uninstall").open,
    title: document.getElementById("uninstall-title").textContent,
    path: document.getElementById("uninstall-path").textContent,
    focused: document.activeElement?.id ?? null,
  }));
}

test("the uninstall dialog names what it removes and Cancel or Escape only close it", async () => {
  const status = statusWith([
    installation({ id: A, version: "0.8.0-alpha", rolling: true }),
    installation({ id: B, version: "0.7.3-alpha" }),
    installation({ id: C }),
  ]);
  const launcher = await openInstallations(status);
  await launcher.idle();
  const opens = [
    { row: "#latest-installation", title: "Uninstall Latest release?", path: A },
    { row: "#installation-list .installation-row >> nth=1", title: "Uninstall 0.7.3-alpha?", path: B },
    { row: "#installation-list .installation-row >> nth=3", title: "Uninstall this build?", path: C },
  ];
  for (const [index, o] of opens.entries()) {
    await launcher.page.locator(o.row).getByRole("button", { name: "Uninstall" }).click();
    assert.deepEqual(await dialogState(launcher), { open: true, title: o.title, path: o.path, focused: "cancel-uninstall" });
    if (index % 2 === 0) await launcher.page.click("#cancel-uninstall");
    else await launcher.page.keyboard.press("Escape");
    assert.equal((await dialogState(launcher)).open, false);
  }
  assert.equal((await launcher.commands()).length, STARTUP_CALLS, "opening and closing asks nothing");
  await launcher.close();
});

test("confirming uninstalls, re-reads the status and reports for 6,000 ms", async (t) => {
  const cases = [
    { name: "the latest release", status: installedStatus, row: "#latest-installation", id: rollingLatest.id, message: "Uninstalled Latest release." },
    { name: "a fixed version", status: installedStatus, row: "#installation-list .installation-row >> nth=1", id: fixed073.id, message: "Uninstalled 0.7.3-alpha." },
    { name: "a build without a version", status: statusWith([installation({ id: C })]), row: "#installation-list .installation-row", id: C, message: "Uninstalled the local build." },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const launcher = await openInstallations(c.status, { value: releases });
      await launcher.idle();
      await launcher.page.locator(c.row).getByRole("button", { name: "Uninstall" }).click();
      await launcher.setReply("launcher_status", { value: statusWith([]) });
      await launcher.page.click("#confirm-uninstall");
      const removal = await launcher.waitFor("manage_installation");
      // The dialog closes before the command is answered.
      assert.equal((await dialogState(launcher)).open, false);
      await launcher.resolve(removal, null);
      await launcher.idle();
      assert.deepEqual(await callsAfterStartUp(launcher), [
        ["manage_installation", { action: "uninstall", path: c.id }],
        ["launcher_status", "(none)"],
      ]);
      assert.deepEqual((await launcher.feedbackState())[0], { text: c.message, kind: "", hidden: false });
      assert.equal((await rows(launcher)).latest[1], "0.8.0-alpha · Available");
      await launcher.page.clock.runFor(6_000);
      assert.equal(await launcher.text("#feedback"), "");
      await launcher.close();
    });
  }
});

// The presses of a double click carry their count; the page's clock stands still, so the second press comes
// at the very moment of the first, however late the page handles it. Only a series begun inside the open
// dialog acts there, and it acts at once.
test("a double click's second press never acts in the dialog its first opened; a click begun there acts at once", async (t) => {
  const centre = async (locator) => {
    const box = await locator.boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  for (const target of ["#confirm-uninstall", "#cancel-uninstall"]) {
    await t.test(target, async () => {
      const launcher = await openInstallations(installedStatus, { value: releases });
      await launcher.idle();
      const mouse = launcher.page.mouse;
      const uninstall = launcher.page.locator("#installation-list .installation-row >> nth=1").getByRole("button", { name: "Uninstall" });
      const [x, y] = await centre(uninstall);
      await mouse.click(x, y);
      assert.equal((await dialogState(launcher)).open, true);
      const [tx, ty] = await centre(launcher.page.locator(target));
      await mouse.move(tx, ty);
      await mouse.down({ clickCount: 2 });
      await mouse.up({ clickCount: 2 });
      assert.equal((await dialogState(launcher)).open, true);
      assert.deepEqual(await callsAfterStartUp(launcher), []);
      await mouse.click(tx, ty);
      assert.equal((await dialogState(launcher)).open, false);
      const calls = (await callsAfterStartUp(launcher)).map(([name]) => name);
      assert.deepEqual(calls.slice(0, 1), target === "#confirm-uninstall" ? ["manage_installation"] : []);
      await launcher.close();
    });
  }
});

test("a failed uninstall still re-reads the status before its error shows", async (t) => {
  const refusal = "The build folder holds files the record does not list.";
  await t.test("the removal's error after a good status read", async () => {
    const launcher = await openInstallations(installedStatus, { value: releases }, { manage_installation: { error: refusal } });
    await launcher.idle();
    await launcher.page.locator("#latest-installation").getByRole("button", { name: "Uninstall" }).click();
    await launcher.page.click("#confirm-uninstall");
    await launcher.idle();
    assert.deepEqual(await launcher.commands().then((all) => all.slice(STARTUP_CALLS)), ["manage_installation", "launcher_status"]);
    assert.deepEqual((await launcher.feedbackState())[0], { text: refusal, kind: "error", hidden: false });
    await launcher.close();
  });

  await t.test("the status read's error when that fails too", async () => {
    const launcher = await openInstallations(installedStatus, { value: releases }, { manage_installation: { error: refusal } });
    await launcher.idle();
    await launcher.setReply("launcher_status", { error: "Could not read install.json." });
    await launcher.page.locator("#latest-installation").getByRole("button", { name: "Uninstall" }).click();
    await launcher.page.click("#confirm-uninstall");
    await launcher.page.waitForFunction(() => document.getElementById("feedback").textContent === "Could not read install.json.");
    assert.equal((await launcher.feedbackState())[0].kind, "error");
    await launcher.close();
  });
});

test("confirming acts on the installation the dialog last showed, and is disabled while the game runs", async () => {
  const launcher = await openInstallations(installedStatus, { value: releases }, { manage_installation: { value: null } });
  await launcher.idle();
  await launcher.page.locator("#latest-installation").getByRole("button", { name: "Uninstall" }).click();
  await launcher.page.click("#cancel-uninstall");
  await launcher.page.locator("#installation-list .installation-row >> nth=1").getByRole("button", { name: "Uninstall" }).click();
  await launcher.page.click("#confirm-uninstall");
  await launcher.idle();
  assert.deepEqual((await callsAfterStartUp(launcher))[0], ["manage_installation", { action: "uninstall", path: fixed073.id }]);

  const running = await openInstallations({ ...installedStatus, running: true });
  await running.waitFor("patch_notes");
  await running.page.evaluate(() => document.getElementById("uninstall").showModal());
  assert.equal(await running.page.locator("#confirm-uninstall").isDisabled(), true);
  await running.close();
  await launcher.close();
});
