// The look, where a rule decides something a player would notice: narrow windows, how many recent notes
// show, long paths, the hidden attribute, error colours, the progress bar, dialogs in small windows, and the
// hooks the scripts set.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";
import { SELF, friendsReplies, player, snapshot } from "./friends-data.mjs";

const browser = useBrowser();
const installedStatus = fixture("status-installed");
const releases = fixture("releases");
const NOTES = ["0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha", "0.7.1-alpha", "0.7.0-alpha", "0.6.1-alpha", "9.9.9"].map((version) => ({
  version,
  text: `# Update ${version} — A release\n\n**Release Date:** 11/7/2026`,
}));
const LONG = `/home/player/${"very-long-folder-name/".repeat(30)}Ulvenard/0.7.3-alpha`;

async function open(viewport, status = installedStatus) {
  const launcher = await browser.open({ viewport, replies: startupReplies({ status, releases, notes: NOTES }) });
  await launcher.idle();
  return launcher;
}

function css(launcher, selector, properties, pseudo) {
  return launcher.page.evaluate(
    ([sel, names, after]) => {
      const style = getComputedStyle(document.querySelector(sel), after ?? null);
      return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name).trim()]));
    },
    [selector, properties, pseudo],
  );
}

test("the narrow rules apply up to 640 pixels", async () => {
  const expect = {
    640: { gap: "12px", tab: "0px 9px", bar: "9px", icon: "26px", columns: "30px", rowGap: "7px" },
    641: { gap: "25px", tab: "0px 13px", bar: "18px", icon: "32px", columns: "37px", rowGap: "11px" },
  };
  for (const width of [640, 641]) {
    const launcher = await open({ width, height: 800 });
    await launcher.page.click("#tab-installations");
    const shown = {
      gap: (await css(launcher, ".topbar", ["column-gap"]))["column-gap"],
      tab: (await css(launcher, "#tab-play", ["padding"])).padding,
      bar: (await css(launcher, ".play-bar", ["column-gap"]))["column-gap"],
      icon: (await css(launcher, ".installation-icon", ["width"])).width,
      columns: (await css(launcher, ".installation-row", ["grid-template-columns"]))["grid-template-columns"].split(" ")[0],
      rowGap: (await css(launcher, ".installation-row", ["column-gap"]))["column-gap"],
    };
    assert.deepEqual(shown, expect[width], `${width}px`);
    await launcher.close();
  }
});

test("the recent patch notes show three, four or six cards by window width, with more room for the text", async () => {
  const small = "8px 10px 11px";
  const wide = "12px 13px 15px";
  const cases = [
    { width: 1179, count: 3, padding: small, title: "14px" },
    { width: 1180, count: 4, padding: wide, title: "14px" },
    { width: 1579, count: 4, padding: wide, title: "14px" },
    { width: 1580, count: 6, padding: wide, title: "15px" },
  ];
  for (const c of cases) {
    const launcher = await open({ width: c.width, height: 900 });
    const shown = await launcher.page.evaluate(() => {
      const cards = [...document.querySelectorAll("#recent-notes > .note-card")].filter((card) => card.getBoundingClientRect().width > 0);
      const copy = getComputedStyle(cards[0].querySelector(".note-copy"));
      return { count: cards.length, padding: copy.padding, title: getComputedStyle(cards[0].querySelector(".note-copy strong")).fontSize };
    });
    assert.deepEqual(shown, { count: c.count, padding: c.padding, title: c.title }, `${c.width}px`);
    await launcher.close();
  }
});

test("a long path stays on one line with an ellipsis and never widens its row", async () => {
  const status = {
    ...installedStatus,
    parent: LONG,
    installed_versions: [installedStatus.installed_versions[0], { ...installedStatus.installed_versions[1], path: LONG }],
  };
  const launcher = await open({ width: 900, height: 800 }, status);
  await launcher.page.click("#tab-installations");
  await launcher.page.locator("#installation-list .installation-row", { hasText: "0.7.3-alpha" }).getByRole("button", { name: "Uninstall" }).click();
  const lines = await launcher.page.evaluate(() => {
    const measure = (line, box) => {
      const style = getComputedStyle(line);
      return {
        oneLine: line.getBoundingClientRect().height < 20,
        cut: line.scrollWidth > line.clientWidth,
        ellipsis: style.textOverflow,
        fits: box.getBoundingClientRect().right <= document.documentElement.clientWidth,
      };
    };
    const row = [...document.querySelectorAll(".installation-row")].find((each) => each.textContent.includes("very-long"));
    return {
      row: measure(row.querySelector(".path"), row),
      uninstall: measure(document.getElementById("uninstall-path"), document.getElementById("uninstall")),
    };
  });
  const good = { oneLine: true, cut: true, ellipsis: "ellipsis", fits: true };
  assert.deepEqual(lines.row, good);
  assert.deepEqual(lines.uninstall, good);
  await launcher.page.keyboard.press("Escape");
  await launcher.page.click("#open-settings");
  const settings = await launcher.page.evaluate(() => {
    const line = document.getElementById("destination");
    return { cut: line.scrollWidth > line.clientWidth, fits: line.getBoundingClientRect().right <= document.getElementById("settings").getBoundingClientRect().right };
  });
  assert.deepEqual(settings, { cut: true, fits: true });
  await launcher.close();
});

test("the hidden attribute wins over every display rule", async () => {
  const launcher = await open({ width: 1280, height: 800 }, { ...installedStatus, launch_at_startup: null });
  const display = await launcher.page.evaluate(() =>
    ["friends-tab-badge", "startup-setting", "friends-results", "play-target"].map((id) => [id, document.getElementById(id).hidden, getComputedStyle(document.getElementById(id)).display]),
  );
  assert.deepEqual(display, [
    ["friends-tab-badge", true, "none"],
    ["startup-setting", true, "none"],
    ["friends-results", true, "none"],
    ["play-target", true, "none"],
  ]);
  await launcher.close();
});

test("an error shows in its colour on both lines and the next message returns to normal", async () => {
  const launcher = await open({ width: 1280, height: 800 });
  await launcher.setReply("play_game", { error: "Ulvenard.x86_64 is missing." });
  await launcher.page.click("#primary");
  await launcher.idle();
  const colours = () =>
    launcher.page.evaluate(() => ["feedback", "settings-feedback"].map((id) => getComputedStyle(document.getElementById(id)).color));
  assert.deepEqual(await colours(), ["rgb(255, 195, 189)", "rgb(255, 195, 189)"]);
  await launcher.setReply("play_game", { value: null });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.deepEqual(await colours(), ["rgb(208, 219, 245)", "rgb(168, 182, 210)"]);
  await launcher.close();
});

test("the progress bar: a gold value on its track, stripes without a value", async () => {
  const replies = startupReplies({ status: installedStatus, releases });
  delete replies.install_launcher_update;
  const launcher = await browser.open({ replies });
  await launcher.waitFor("install_launcher_update");
  await launcher.emit({ label: "Downloading launcher update", bytes: 5, total: 10 });
  // The bar's parts are drawn by the engine, out of reach of computed styles: read the drawn pixels.
  const shot = await launcher.page.locator("#download-progress").screenshot();
  const pixels = await launcher.page.evaluate(async (png) => {
    const picture = new Image();
    picture.src = `data:image/png;base64,${png}`;
    await picture.decode();
    const canvas = document.createElement("canvas");
    canvas.width = picture.width;
    canvas.height = picture.height;
    const context = canvas.getContext("2d");
    context.drawImage(picture, 0, 0);
    const middle = Math.floor(picture.height / 2);
    const at = (fraction) => [...context.getImageData(Math.round(picture.width * fraction), middle, 1, 1).data.slice(0, 3)];
    return { height: document.getElementById("download-progress").getBoundingClientRect().height, value: at(0.25), track: at(0.75) };
  }, shot.toString("base64"));
  assert.deepEqual(pixels, { height: 7, value: [246, 217, 120], track: [42, 59, 92] });
  await launcher.emit({ label: "Verifying and installing launcher update", bytes: 0, total: null });
  const stripes = (await css(launcher, "#download-progress", ["background-image"]))["background-image"];
  assert.match(stripes, /^repeating-linear-gradient\(120deg, rgb\(64, 84, 119\) 0px, rgb\(64, 84, 119\) 10px, rgb\(51, 69, 104\) 10px, rgb\(51, 69, 104\) 20px\)$/);
  await launcher.close();
});

test("each card tone sets its glow, and a version without one shows the default", async () => {
  const launcher = await open({ width: 1700, height: 900 });
  const glows = await launcher.page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll("#all-patch-notes .note-card")].map((card) => [
        card.querySelector(".tag").textContent,
        getComputedStyle(card).getPropertyValue("--note-glow").trim(),
      ]),
    ),
  );
  assert.deepEqual(glows, {
    "0.8.0-alpha": "#764652",
    "0.7.3-alpha": "#6e583d",
    "0.7.2-alpha": "#2b6372",
    "0.7.1-alpha": "#4e4d89",
    "0.7.0-alpha": "#4e4d89",
    "0.6.1-alpha": "#2b6372",
    "9.9.9": "#2b6372",
  });
  await launcher.close();
});

test("a dialog keeps 16 pixels free at the sides of a small window and scrolls when too tall", async () => {
  const launcher = await open({ width: 400, height: 300 });
  await launcher.page.click("#open-settings");
  const box = await launcher.page.evaluate(() => {
    const dialog = document.getElementById("settings");
    const rect = dialog.getBoundingClientRect();
    return {
      left: Math.round(rect.left),
      right: Math.round(window.innerWidth - rect.right),
      top: Math.round(rect.top),
      bottom: Math.round(window.innerHeight - rect.bottom),
      scrolls: dialog.scrollHeight > dialog.clientHeight && getComputedStyle(dialog).overflowY === "auto",
    };
  });
  assert.deepEqual(box, { left: 16, right: 16, top: 21, bottom: 21, scrolls: true });
  await launcher.close();
});

// The room below the content is the footer's own: 12px and the footer, 68px with a footer of its least
// height, and as much more as a long message makes the footer taller.
test("the footer stays over the page while it scrolls, with room kept below the content", async () => {
  const launcher = await open({ width: 1000, height: 500 });
  const layout = () =>
    launcher.page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      const footer = document.querySelector(".footer").getBoundingClientRect();
      const main = document.querySelector("main");
      const content = main.getBoundingClientRect().bottom - parseFloat(getComputedStyle(main).paddingBottom);
      return {
        footerBottom: Math.round(footer.bottom),
        room: Math.round(window.innerHeight - content),
        footer: Math.round(footer.height),
        scrolled: window.scrollY > 0,
      };
    });
  const usual = await layout();
  assert.deepEqual(usual, { footerBottom: 500, room: usual.footer + 12, footer: usual.footer, scrolled: true });
  assert.ok(usual.footer >= 56 && usual.room >= 68, JSON.stringify(usual));

  await launcher.setReply("play_game", { error: "The game could not be started. ".repeat(40) });
  await launcher.page.click("#primary");
  await launcher.idle();
  const tall = await layout();
  assert.ok(tall.footer > 100, JSON.stringify(tall));
  assert.deepEqual(tall, { footerBottom: 500, room: tall.footer + 12, footer: tall.footer, scrolled: true });
  await launcher.close();
});

test("Friends hooks: borders, presence, unread messages and the pressed section", async () => {
  const friends = [
    player("b", { online: true, cosmetics: { profile_border: { id: "voyager" }, icon_border: { id: "navy" } } }),
    player("c", { cosmetics: { profile_border: { id: "unknown" } } }),
  ];
  const launcher = await browser.open({
    replies: friendsReplies({
      "friends notifications": { value: { unread: { [friends[0].id]: 2 } } },
      "friends snapshot": { value: snapshot({ self: { ...SELF, cosmetics: { profile_border: { id: "developer_border" } } }, friends }) },
    }),
  });
  await launcher.idle();
  await launcher.page.click("#tab-friends");
  await launcher.page.waitForSelector("#friends-list .friend-row");
  const look = await launcher.page.evaluate(() => {
    const rows = [...document.querySelectorAll(".friend-row")];
    const colour = (node, property) => getComputedStyle(node)[property];
    return {
      borders: rows.map((row) => [colour(row, "borderTopColor"), colour(row.querySelector(".friend-avatar"), "borderTopColor")]),
      online: colour(rows[1].querySelector(".friend-online"), "color"),
      unread: ["backgroundColor", "borderTopColor", "color", "fontWeight"].map((property) => colour(rows[1].querySelector(".has-unread"), property)),
    };
  });
  assert.deepEqual(look, {
    borders: [
      ["rgb(225, 189, 97)", "rgb(97, 114, 149)"],
      ["rgb(152, 164, 235)", "rgb(105, 125, 161)"],
      ["rgb(52, 69, 104)", "rgb(97, 114, 149)"],
    ],
    online: "rgb(164, 218, 188)",
    unread: ["rgb(48, 45, 67)", "rgb(246, 217, 120)", "rgb(246, 217, 120)", "700"],
  });
  // The pressed section keeps its look under the pointer; an ordinary button takes the pointer's fill.
  await launcher.page.hover("#friends-view-list");
  assert.deepEqual(await css(launcher, "#friends-view-list", ["background-color", "color"]), {
    "background-color": "rgb(54, 67, 103)",
    color: "rgb(246, 217, 120)",
  });
  await launcher.page.hover("#friends-view-requests");
  assert.equal((await css(launcher, "#friends-view-requests", ["background-color"]))["background-color"], "rgb(49, 70, 105)");
  await launcher.close();
});

test("a long version label is cut with an ellipsis inside both picker forms and never widens the play bar", async () => {
  const copy = (folder) => ({ ...installedStatus.installed_versions[1], id: folder, path: folder, rolling: false });
  const first = copy(`/home/player/Games/copies/${"long-folder-name-".repeat(4)}a/0.7.3-alpha`);
  const status = {
    ...installedStatus,
    installed_versions: [first, copy(`/home/player/Games/copies/${"long-folder-name-".repeat(4)}b/0.7.3-alpha`)],
    play_target: first.id,
  };
  for (const baseSelect of [true, false]) {
    const launcher = await browser.open({
      baseSelect,
      viewport: { width: 600, height: 525 },
      replies: startupReplies({ status, releases }),
    });
    await launcher.idle();
    const shown = await launcher.page.evaluate((styled) => {
      const holder = styled ? document.getElementById("play-target") : document.getElementById("play-target-summary");
      const label = holder.querySelector(styled ? "selectedcontent .version-label" : ".version-label");
      const bar = getComputedStyle(document.querySelector(".play-bar")).gridTemplateColumns;
      return {
        cut: label.scrollWidth > label.clientWidth,
        ellipsis: getComputedStyle(label).textOverflow,
        inside: label.getBoundingClientRect().right <= holder.getBoundingClientRect().right,
        columns: bar.split(" ").map((width) => Math.round(parseFloat(width))),
        sideways: document.documentElement.scrollWidth > innerWidth,
      };
    }, baseSelect);
    assert.deepEqual(
      shown,
      { cut: true, ellipsis: "ellipsis", inside: true, columns: [213, 155, 155], sideways: false },
      baseSelect ? "customisable select" : "fallback picker",
    );
    await launcher.close();
  }
});
