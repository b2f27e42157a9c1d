// Tabs by mouse and keyboard, and the Friends module told of every switch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const replies = startupReplies({ status: fixture("status-installed"), releases: fixture("releases") });
const pages = ["play", "installations", "patch-notes", "friends"];

async function tabState(launcher) {
  return launcher.page.evaluate((ids) => {
    const state = {};
    for (const id of ids) {
      const tab = document.getElementById(`tab-${id}`);
      state[id] = {
        shown: !document.getElementById(id).hidden,
        selected: tab.getAttribute("aria-selected"),
        tabindex: tab.getAttribute("tabindex"),
      };
    }
    state.focused = document.activeElement?.id ?? null;
    state.friendsShown = window.__friendsShown ?? null;
    return state;
  }, pages);
}

function expectedState(current, focused, friendsShown) {
  const state = {};
  for (const id of pages) {
    state[id] = { shown: id === current, selected: String(id === current), tabindex: id === current ? "0" : "-1" };
  }
  state.focused = focused;
  state.friendsShown = friendsShown;
  return state;
}

test("the document starts on Play with only its tab in the keyboard sequence", async () => {
  const launcher = await browser.open({ replies, friendsStandIn: true });
  await launcher.idle();
  const state = await tabState(launcher);
  assert.deepEqual(state.play, { shown: true, selected: "true", tabindex: null });
  for (const id of ["installations", "patch-notes", "friends"]) {
    assert.deepEqual(state[id], { shown: false, selected: "false", tabindex: "-1" });
  }
  assert.deepEqual(state.friendsShown, []);
  await launcher.close();
});

test("a click switches the page and tells the Friends module, also for the page already shown", async () => {
  const launcher = await browser.open({ replies, friendsStandIn: true });
  await launcher.idle();
  const told = [];
  for (const id of ["friends", "patch-notes", "installations", "play", "play", "friends", "friends"]) {
    await launcher.page.click(`#tab-${id}`);
    told.push(id === "friends");
    assert.deepEqual(await tabState(launcher), expectedState(id, `tab-${id}`, told), id);
  }
  await launcher.close();
});

test("arrow keys wrap, Home and End jump, and the focus follows", async () => {
  const cases = [
    { from: "play", key: "ArrowLeft", to: "friends" },
    { from: "friends", key: "ArrowRight", to: "play" },
    { from: "play", key: "ArrowRight", to: "installations" },
    { from: "installations", key: "ArrowRight", to: "patch-notes" },
    { from: "patch-notes", key: "ArrowLeft", to: "installations" },
    { from: "installations", key: "End", to: "friends" },
    { from: "patch-notes", key: "Home", to: "play" },
    { from: "play", key: "End", to: "friends" },
    { from: "friends", key: "Home", to: "play" },
  ];
  const launcher = await browser.open({ replies, friendsStandIn: true });
  await launcher.idle();
  for (const c of cases) {
    await launcher.page.click(`#tab-${c.from}`);
    const before = (await tabState(launcher)).friendsShown;
    await launcher.page.keyboard.press(c.key);
    assert.deepEqual(
      await tabState(launcher),
      expectedState(c.to, `tab-${c.to}`, [...before, c.to === "friends"]),
      `${c.key} from ${c.from}`,
    );
  }
  await launcher.close();
});

test("other keys and moving the focus alone leave the page as it is", async () => {
  const launcher = await browser.open({ replies, friendsStandIn: true });
  await launcher.idle();
  await launcher.page.click("#tab-installations");
  for (const key of ["ArrowDown", "ArrowUp", "a", "Enter", "PageDown"]) {
    const prevented = await launcher.page.evaluate((name) => {
      const event = new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true });
      document.getElementById("tab-installations").dispatchEvent(event);
      return event.defaultPrevented;
    }, key);
    assert.equal(prevented, false, key);
  }
  await launcher.page.focus("#tab-friends");
  await launcher.page.keyboard.press("Tab");
  const state = await tabState(launcher);
  assert.equal(state.installations.shown, true);
  assert.equal(state.friends.shown, false);
  assert.deepEqual(state.friendsShown, [false]);

  const prevented = await launcher.page.evaluate(() => {
    const event = new KeyboardEvent("keydown", { key: "End", bubbles: true, cancelable: true });
    document.getElementById("tab-play").dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(prevented, true);
  await launcher.close();
});

test("the Friends module as it ships sends nothing when its page is shown", async () => {
  const launcher = await browser.open({ replies });
  await launcher.idle();
  await launcher.page.click("#tab-friends");
  await launcher.page.clock.runFor(60_000);
  assert.deepEqual(await launcher.commands(), [
    "listen download-progress",
    "launcher_status",
    "install_launcher_update",
    "list_downloads",
    "patch_notes",
  ]);
  assert.deepEqual(launcher.errors, []);
  await launcher.close();
});
