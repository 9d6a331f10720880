// Shows the self-check as it runs: one table row per command, a summary line, and a
// plain-text report that the user copies into a bug report.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const check = window.VantorSelfCheck;

  const VERDICT = {
    pass: ["정상", "OK"],
    warn: ["확인 필요", "Check"],
    fail: ["이상", "Wrong"],
    skip: ["호출 안 함", "Not called"],
    running: ["확인 중", "Running"]
  };

  // Korean words with their English beside them, as the page's static labels are.
  function both(ko, en) {
    const span = document.createElement("span");
    span.append(ko ? `${ko} ` : "");
    const small = document.createElement("span");
    small.className = "en";
    small.textContent = en;
    span.append(small);
    return span;
  }

  function cell(className, ...content) {
    const td = document.createElement("td");
    td.className = className;
    td.append(...content);
    return td;
  }

  function rowElement(row) {
    const tr = document.createElement("tr");
    tr.dataset.command = row.command;
    tr.dataset.verdict = row.verdict;
    const badge = document.createElement("span");
    badge.className = "badge";
    badge.append(both(...VERDICT[row.verdict]));
    const note = document.createElement("span");
    note.className = "note";
    if (row.note.ko || row.note.en) {
      note.append(row.verdict === "fail" ? both(`기대: ${row.note.ko}`, `expected: ${row.note.en}`) : both(row.note.ko, row.note.en));
    }
    tr.append(
      cell("command", row.command),
      cell("what", both(row.what.ko, row.what.en)),
      cell("answer", row.answer),
      cell("verdict", badge, note)
    );
    return tr;
  }

  function showRow(index, row) {
    const body = $("rows");
    const tr = rowElement(row);
    if (body.children[index]) body.children[index].replaceWith(tr);
    else body.append(tr);
  }

  function showSummary(rows) {
    const count = (v) => rows.filter((r) => r.verdict === v).length;
    const failed = count("fail");
    const warned = count("warn");
    const verdict = failed ? "fail" : warned ? "warn" : "pass";
    const el = $("summary");
    el.dataset.verdict = verdict;
    el.replaceChildren(
      failed
        ? both(`이상 ${failed}개 — 아래 빨간 줄을 보세요.`, `${failed} wrong: see the red rows below.`)
        : warned
          ? both(`이상 없음, 확인할 것 ${warned}개.`, `Nothing wrong; ${warned} to look at.`)
          : both("모두 정상입니다.", "All as expected."),
      " ",
      both(`(정상 ${count("pass")}, 호출 안 함 ${count("skip")})`, `(${count("pass")} OK, ${count("skip")} not called)`)
    );
  }

  async function copyReport() {
    const area = $("report");
    const status = $("copy-status");
    try {
      await navigator.clipboard.writeText(area.value);
      status.replaceChildren(both("보고서를 클립보드에 복사했습니다.", "The report is on the clipboard."));
      return;
    } catch (e) {
      // No clipboard access here: fall back to the selection.
    }
    area.focus();
    area.select();
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } catch (e) {
      copied = false;
    }
    status.replaceChildren(
      copied
        ? both("보고서를 클립보드에 복사했습니다.", "The report is on the clipboard.")
        : both("아래 보고서를 선택해 두었습니다. Ctrl+C로 복사하세요.", "The report below is selected: copy it with Ctrl+C.")
    );
  }

  async function start() {
    const started = new Date();
    $("fact-origin").textContent = `${location.protocol}//${location.host}`;
    $("fact-agent").textContent = navigator.userAgent;
    $("fact-time").textContent = started.toLocaleString();
    if (!check) {
      $("summary").dataset.verdict = "fail";
      $("summary").replaceChildren(both("자가 진단 스크립트를 불러오지 못했습니다.", "The self-check script did not load."));
      document.body.dataset.state = "done";
      return;
    }
    const result = await check.run(showRow);
    $("fact-version").textContent = result.version || "–";
    showSummary(result.rows);
    $("report").value = check.reportText(result, started);
    $("copy").disabled = false;
    document.body.dataset.state = "done";
  }

  $("copy").addEventListener("click", copyReport);
  start();
})();
