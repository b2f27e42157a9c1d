// Patch-note cards with their pictures and dates, and the note dialog's small markdown subset.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";
import { UI_FOLDER } from "./server.mjs";

const browser = useBrowser();
const status = fixture("status-installed");

// The reply of the built-in table: every note file, newest release first.
const NEWEST_FIRST = [
  "0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha", "0.7.1-alpha", "0.7.0-alpha", "0.6.1-alpha", "0.6.0-alpha",
  "0.5.1-alpha", "0.5.0-alpha", "0.4.2-alpha", "0.4.1-alpha", "0.4.0-alpha", "0.3.1-alpha", "0.3.0-alpha",
  "0.2.3-alpha", "0.2.2-alpha", "0.2.1-alpha", "0.2.0-alpha", "0.1.1-alpha", "0.1.0-alpha",
];
const builtIn = NEWEST_FIRST.map((version) => ({
  version,
  text: readFileSync(join(UI_FOLDER, "notes", `${version}.md`), "utf8"),
}));

const PICTURES = {
  "0.1.0-alpha": ["earth.png", "orbit"], "0.1.1-alpha": ["note-icons/heart.png", "warm"],
  "0.2.0-alpha": ["note-icons/cave.png", "stone"], "0.2.1-alpha": ["note-icons/inventory.png", "gold"],
  "0.2.2-alpha": ["note-icons/pickaxe.png", "stone"], "0.2.3-alpha": ["note-icons/chest.png", "gold"],
  "0.3.0-alpha": ["note-icons/sapling.png", "forest"], "0.3.1-alpha": ["note-icons/sun.png", "warm"],
  "0.4.0-alpha": ["note-icons/butterfly.png", "forest"], "0.4.1-alpha": ["note-icons/home.png", "warm"],
  "0.4.2-alpha": ["note-icons/winter.png", "ice"], "0.5.0-alpha": ["note-icons/wheat.png", "gold"],
  "0.5.1-alpha": ["note-icons/daisy.png", "forest"], "0.6.0-alpha": ["moon.png", "ice"],
  "0.6.1-alpha": ["note-icons/rocket.png", "orbit"], "0.7.0-alpha": ["note-icons/multiplayer.svg", "social"],
  "0.7.1-alpha": ["note-icons/chat.svg", "social"], "0.7.2-alpha": ["note-icons/map.png", "orbit"],
  "0.7.3-alpha": ["note-icons/stairs.png", "gold"], "0.8.0-alpha": ["mars.png", "warm"],
};

async function openWithNotes(notes, options = {}) {
  const launcher = await browser.open({ ...options, replies: startupReplies({ status, releases: [], notes }) });
  await launcher.idle();
  return launcher;
}

async function cards(launcher, grid) {
  return launcher.page.evaluate(async (id) => {
    const found = [...document.getElementById(id).children];
    await Promise.all(found.map((card) => card.querySelector("img").decode().catch(() => {})));
    return found.map((card) => {
      const picture = card.querySelector(".note-art > img");
      const time = card.querySelector(".note-meta > time");
      return {
        tag: card.tagName,
        type: card.type,
        className: card.className,
        picture: picture.getAttribute("src"),
        pictureClass: picture.className,
        loaded: picture.complete && picture.naturalWidth > 0,
        version: card.querySelector(".note-meta > .tag").textContent,
        date: time ? [time.textContent, time.dateTime, time.className] : null,
        title: card.querySelector(".note-copy > strong").textContent,
      };
    });
  }, grid);
}

test("the built-in notes give six recent cards and one card per release", async () => {
  const launcher = await openWithNotes(builtIn);
  const all = await cards(launcher, "all-patch-notes");
  const recent = await cards(launcher, "recent-notes");
  assert.deepEqual(all.map((card) => card.version), NEWEST_FIRST);
  assert.deepEqual(recent, all.slice(0, 6));
  for (const card of all) {
    const [picture, tone] = PICTURES[card.version];
    assert.equal(card.tag, "BUTTON");
    assert.equal(card.type, "button");
    assert.equal(card.className, `note-card tone-${tone}`, card.version);
    assert.equal(card.picture, picture, card.version);
    assert.equal(card.pictureClass, picture === "note-icons/butterfly.png" ? "butterfly" : "", card.version);
    assert.equal(card.loaded, true, card.version);
    assert.equal(card.date[2], "quiet");
    if (card.version === "0.1.0-alpha") {
      assert.equal(card.title, "0.1.0-alpha — First Light");
    } else if (card.version === "0.6.0-alpha") {
      assert.match(card.title, /^\u{1F30E} Update 0\.6\.0-alpha — /u);
    } else {
      assert.ok(card.title.startsWith(`Update ${card.version} — `), card.title);
    }
  }
  assert.deepEqual(all[0].date.slice(0, 2), ["Nov 7, 2026", "2026-11-07"]);
  assert.deepEqual(all.at(-1).date.slice(0, 2), ["Nov 1, 2026", "2026-11-01"]);
  // The two grids hold separate elements.
  assert.equal(
    await launcher.page.evaluate(() => document.getElementById("recent-notes").firstChild === document.getElementById("all-patch-notes").firstChild),
    false,
  );
  await launcher.close();
});

test("a release date is the written day in every time zone", async () => {
  for (const timezoneId of ["Pacific/Kiritimati", "Pacific/Pago_Pago", "America/New_York", "Asia/Tokyo"]) {
    const launcher = await openWithNotes(builtIn.slice(0, 1), { timezoneId });
    assert.deepEqual((await cards(launcher, "recent-notes"))[0].date, ["Nov 7, 2026", "2026-11-07", "quiet"], timezoneId);
    await launcher.close();
  }
});

test("date rows: the first release's fallback, calendar roll-over and notes without a date", async () => {
  const notes = [
    { version: "2.0.0", text: "# Thirteen\n\n**Release Date:** 13/1/2026\n" },
    { version: "1.9.0", text: "# Day zero\n**Release Date:**3/0/2027" },
    { version: "1.8.0", text: "# In the body\n\nSee **Release Date:** 11/5/2026 below.\n" },
    { version: "1.7.0", text: "# Short year\n**Release Date:** 11/5/26\n" },
    { version: "0.1.0-alpha", text: "# 0.1.0-alpha — First Light" },
    { version: "0.1.1-beta", text: "# Not the first release" },
  ];
  const launcher = await openWithNotes(notes);
  const shown = (await cards(launcher, "all-patch-notes")).map((card) => [card.version, card.date?.slice(0, 2) ?? null]);
  assert.deepEqual(shown, [
    ["2.0.0", ["Jan 1, 2027", "2027-01-01"]],
    ["1.9.0", ["Feb 28, 2027", "2027-02-28"]],
    ["1.8.0", null],
    ["1.7.0", null],
    ["0.1.0-alpha", ["Nov 1, 2026", "2026-11-01"]],
    ["0.1.1-beta", null],
  ]);
  await launcher.close();
});

test("an unknown version gets the default picture and tone; titles lose only the heading marks and the loudspeaker", async () => {
  const notes = [
    { version: "9.9.9", text: "  ### \u{1F4E2}   Update 9.9.9 — Spaces\r\nbody" },
    { version: "constructor", text: "#Tight\n" },
    { version: "0.6.0-alpha", text: "# \u{1F30E} Update 0.6.0-alpha — To the Moon\n" },
    { version: "1.0.0", text: "\u{1F4E2} \u{1F4E2} Two\n" },
  ];
  const launcher = await openWithNotes(notes);
  const shown = await cards(launcher, "all-patch-notes");
  assert.deepEqual(
    shown.map((card) => [card.className, card.picture, card.title]),
    [
      ["note-card tone-orbit", "earth.png", "Update 9.9.9 — Spaces"],
      ["note-card tone-orbit", "earth.png", "Tight"],
      ["note-card tone-ice", "moon.png", "\u{1F30E} Update 0.6.0-alpha — To the Moon"],
      ["note-card tone-orbit", "earth.png", "\u{1F4E2} Two"],
    ],
  );
  await launcher.close();
});

async function dialogContent(launcher) {
  return launcher.page.evaluate(() => {
    const describe = (node) =>
      [...node.childNodes].map((child) =>
        child.nodeType === Node.TEXT_NODE ? child.textContent : { [child.tagName.toLowerCase()]: describe(child) },
      );
    return {
      open: document.getElementById("note").open,
      version: document.getElementById("note-version").textContent,
      blocks: [...document.getElementById("note-content").children].map((block) => ({
        tag: block.tagName.toLowerCase(),
        ...(block.id ? { id: block.id } : {}),
        content:
          block.tagName === "UL"
            ? [...block.children].map((item) => ({ indented: item.className === "indented", content: describe(item) }))
            : describe(block),
      })),
    };
  });
}

test("the note dialog renders its markdown subset as text", async () => {
  const text = [
    "# \u{1F4E2} Update 3.0.0 — Markdown",
    "",
    "**Release Date:** 11/1/2026",
    "## Section",
    "### \u{1F9ED} Subsection",
    "- first",
    "  - indented",
    "    - deeper",
    "- back **out**",
    " - one space",
    "\t- a tab",
    "---",
    "plain **bold** plain **to the end",
    "<b>not bold</b> & <script>x()</script> *single* _under_ [link](x)",
    "- after a paragraph",
    "a paragraph between",
    "- second list",
    "#word",
    "****",
    "-not an item",
    "",
    "",
  ].join("\r\n");
  const launcher = await openWithNotes([{ version: "3.0.0", text }]);
  await launcher.page.click("#recent-notes .note-card");
  const shown = await dialogContent(launcher);
  assert.deepEqual(shown, {
    open: true,
    version: "3.0.0",
    blocks: [
      { tag: "h1", id: "note-title", content: ["Update 3.0.0 — Markdown"] },
      { tag: "p", content: [{ strong: ["Release Date:"] }, " 11/1/2026"] },
      { tag: "h2", content: ["Section"] },
      { tag: "h2", content: ["\u{1F9ED} Subsection"] },
      {
        tag: "ul",
        content: [
          { indented: false, content: ["first"] },
          { indented: true, content: ["indented"] },
          { indented: true, content: ["deeper"] },
          { indented: false, content: ["back ", { strong: ["out"] }] },
          { indented: false, content: ["one space"] },
          { indented: false, content: ["a tab"] },
        ],
      },
      { tag: "p", content: ["---"] },
      { tag: "p", content: ["plain ", { strong: ["bold"] }, " plain ", { strong: ["to the end"] }] },
      { tag: "p", content: ["<b>not bold</b> & <script>x()</script> *single* _under_ [link](x)"] },
      { tag: "ul", content: [{ indented: false, content: ["after a paragraph"] }] },
      { tag: "p", content: ["a paragraph between"] },
      { tag: "ul", content: [{ indented: false, content: ["second list"] }] },
      { tag: "p", content: ["word"] },
      { tag: "p", content: [{ strong: [] }] },
      { tag: "p", content: ["-not an item"] },
    ],
  });
  assert.deepEqual(launcher.errors, []);

  await launcher.page.click("#close-note");
  assert.equal(await launcher.page.locator("#note").evaluate((node) => node.open), false);
  await launcher.close();
});

test("a single-line note opens with its title alone, and a new note replaces the old one", async () => {
  const launcher = await openWithNotes(builtIn);
  await launcher.page.click("#tab-patch-notes");
  await launcher.page.click("#all-patch-notes .note-card >> nth=0");
  assert.ok((await dialogContent(launcher)).blocks.length > 5);
  await launcher.page.keyboard.press("Escape");
  await launcher.page.click("#all-patch-notes .note-card >> nth=19");
  assert.deepEqual(await dialogContent(launcher), {
    open: true,
    version: "0.1.0-alpha",
    blocks: [{ tag: "h1", id: "note-title", content: ["0.1.0-alpha — First Light"] }],
  });
  await launcher.close();
});

test("View all shows the Patch Notes page; cards stay usable while an action runs", async () => {
  const replies = startupReplies({ status, releases: [], notes: builtIn });
  delete replies.install_launcher_update;
  const launcher = await browser.open({ replies });
  await launcher.waitFor("install_launcher_update");
  await launcher.page.click("#all-notes");
  assert.equal(await launcher.hidden("#patch-notes"), false);
  assert.equal(await launcher.hidden("#play"), true);
  await launcher.page.click("#all-patch-notes .note-card >> nth=1");
  assert.equal((await dialogContent(launcher)).version, "0.7.3-alpha");
  await launcher.close();
});
