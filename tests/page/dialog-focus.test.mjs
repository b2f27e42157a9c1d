// Closing a Friends dialog gives the keyboard focus back to the control that opened it; when a reply
// rebuilt that control while the dialog was open, to the same action in the same row.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.mjs";
import { SELF, friendsReplies, player, snapshot } from "./friends-data.mjs";

const browser = useBrowser();
const FRIEND = player("b", { name: "Wren", state: "friend", online: true, activity: "Mining" });
const OTHER = player("c", { name: "Rook", state: "friend" });

async function openPage() {
  const launcher = await browser.open({
    replies: friendsReplies({
      "friends notifications": { value: {} },
      "friends snapshot": { value: snapshot({ friends: [FRIEND, OTHER] }) },
      "friends settings": { value: snapshot({ self: { ...SELF, name: "Skylar Saved" }, friends: [FRIEND, OTHER] }) },
      "friends profile": { value: { detail: FRIEND } },
      "friends messages": { value: { messages: [{ id: 1, sender: FRIEND.id, body: "See you on the moon", sent_at: 0 }], more: false } },
      "friends read": { value: null },
    }),
  });
  await launcher.idle();
  await launcher.page.click("#tab-friends");
  await launcher.page.waitForSelector("#friends-list .friend-row");
  return launcher;
}

// Marks every control of the page's rows, so that a control made since shows as unmarked.
async function markRows(launcher) {
  await launcher.page.evaluate(() => {
    for (const node of document.querySelectorAll("#friends-self button, #friends-list button")) node.dataset.mark = "before";
  });
}

// [region, row, action, marked] of the focused control.
async function focused(launcher) {
  return launcher.page.evaluate(() => {
    const node = document.activeElement;
    return [
      node.closest("[data-focus-region]")?.id ?? node.tagName,
      node.closest("[data-focus-row]")?.dataset.focusRow ?? null,
      node.dataset.focusAction ?? null,
      node.dataset.mark !== undefined,
    ];
  });
}

async function press(launcher, selector) {
  await launcher.page.focus(selector);
  await launcher.page.keyboard.press("Enter");
}

async function escape(launcher) {
  await launcher.page.keyboard.press("Escape");
  await launcher.page.waitForFunction(() => !document.querySelector("dialog[open]"));
}

const FRIEND_ROW = `#friends-list [data-focus-row="${FRIEND.id}"]`;

test("closing a Friends dialog returns the focus to its opener, or to the same action of its rebuilt row", async () => {
  const cases = [
    {
      name: "a profile closed with nothing rebuilt",
      run: async (launcher) => {
        await press(launcher, `${FRIEND_ROW} .friend-identity`);
        await launcher.page.waitForSelector("#friend-profile-content .friend-facts");
      },
      expected: ["friends-list", FRIEND.id, "profile", true],
    },
    {
      name: "Save profile rebuilds the player's own card",
      run: async (launcher) => {
        await press(launcher, "#friends-self [data-focus-action=edit]");
        await press(launcher, ".friend-profile-form button[type=submit]");
        await launcher.page.waitForFunction(() => document.getElementById("friend-profile-status").textContent === "Profile saved.");
      },
      expected: ["friends-self", SELF.id, "edit", false],
    },
    {
      name: "Message in a profile, and reading the conversation rebuilds the friend rows",
      run: async (launcher) => {
        await press(launcher, `${FRIEND_ROW} .friend-identity`);
        await press(launcher, "#friend-profile-content .friend-message-action");
        await launcher.page.waitForFunction(
          () => document.getElementById("friend-messages").open && !document.querySelector("#friends-list [data-mark]"),
        );
      },
      expected: ["friends-list", FRIEND.id, "profile", false],
    },
    {
      name: "a poll reorders the friend rows while a profile is open",
      run: async (launcher) => {
        await press(launcher, `${FRIEND_ROW} .friend-identity`);
        await launcher.page.waitForSelector("#friend-profile-content .friend-facts");
        await launcher.setReply("friends snapshot", { value: snapshot({ friends: [{ ...FRIEND, online: false }, { ...OTHER, online: true }] }) });
        await launcher.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
        await launcher.page.waitForFunction(() => !document.querySelector("#friends-list [data-mark]"));
      },
      expected: ["friends-list", FRIEND.id, "profile", false],
    },
  ];
  for (const c of cases) {
    const launcher = await openPage();
    await markRows(launcher);
    await c.run(launcher);
    await escape(launcher);
    assert.deepEqual(await focused(launcher), c.expected, c.name);
    assert.deepEqual(launcher.errors, [], c.name);
    await launcher.close();
  }
});
