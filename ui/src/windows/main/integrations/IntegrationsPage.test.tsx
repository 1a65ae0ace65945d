import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { byText, click, flush, pageBackEnd, type PageBackEnd } from '../../../test/pageBackEnd';
import { mount, type Mounted } from '../../../test/render';
import { IntegrationsPage } from './IntegrationsPage';
import { LARK_CLI_ON_PATH_HINT } from '../../../lib/failureHelp';
import { cardFromStatus, resetLarkInstall, stageLabel } from './larkCli';

let page: Mounted | null = null;
let backEnd: PageBackEnd;

afterEach(() => {
  page?.unmount();
  page = null;
});

const NOT_INSTALLED = { installed: false, managed: false, path: null, version: null };
const MANAGED = { installed: true, managed: true, path: '/h/.talvo/bin/lark-cli', version: '1.2.0' };
const SYSTEM = { installed: true, managed: false, path: '/usr/bin/lark-cli', version: '1.0.0' };

// What feishu_lark_cli_install_stage answers: the stage of the install the back end runs.
let runningStage: string | null = null;

async function open(status: () => unknown) {
  resetLarkInstall();
  runningStage = null;
  backEnd = pageBackEnd();
  backEnd.mock
    .on('feishu_lark_cli_status', status)
    .answer('feishu_open_window', null)
    .on('feishu_lark_cli_install_stage', () => runningStage);
  page = mount(<IntegrationsPage />);
  await flush();
}

async function remount() {
  page!.unmount();
  page = mount(<IntegrationsPage />);
  await flush();
}

const card = () => page!.container.querySelector<HTMLElement>('[data-testid="feishu-card"]')!;
const badge = () => card().querySelector('[data-testid="feishu-badge"]')?.textContent;
const failure = () => {
  const box = card().querySelector('[data-testid="feishu-error"]');
  if (!box) return null;
  return [box.querySelector('[data-testid="feishu-error-reason"]')!.textContent,
    box.querySelector('[data-testid="feishu-error-hint"]')?.textContent ?? null];
};
const buttons = () => [...card().querySelectorAll('button')].map((b) => b.textContent);
const button = (text: string) => byText(card(), 'button', text);
async function stage(name: string) {
  await act(async () => backEnd.mock.emit('feishu:install-status', { stage: name }));
  await flush();
}

describe('the Feishu card', () => {
  it.each<[string, object, string]>([
    ['not installed', NOT_INSTALLED, 'not-installed'],
    ['the managed copy', MANAGED, 'installed-managed'],
    ['another copy', SYSTEM, 'installed-system'],
  ])('a status of %s', (_, status, kind) => {
    expect(cardFromStatus(status as typeof MANAGED).kind).toBe(kind);
  });

  it.each<[string, string]>([
    ['downloading', '下载中…'],
    ['extracting', '解压中…'],
    ['configuring-path', '配置 PATH…'],
    ['done', '完成'],
    ['verifying', 'verifying'],
  ])('stage %s reads %s', (name, label) => {
    expect(stageLabel(name)).toBe(label);
  });

  it.each<[string, object, string, string[], string | null]>([
    ['not installed', NOT_INSTALLED, '未安装', ['安装 lark-cli'], null],
    ['managed', MANAGED, '可用', ['卸载', '打开'], '1.2.0 · 已添加到 PATH（重启终端生效）'],
    ['the system', SYSTEM, '可用（系统）', ['打开'], '已检测到系统安装的 lark-cli，talvo 直接使用它'],
  ])('%s: badge, buttons and note', async (_, status, text, labels, note) => {
    await open(() => status);
    expect(badge()).toBe(text);
    expect(buttons()).toEqual(labels);
    expect(card().querySelector('[data-testid="feishu-note"]')?.textContent ?? null).toBe(note);
  });

  it('"..." while the status is read; a failed read is "出错", and "重试" reads again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let answer!: (v: unknown) => void;
    await open(() => new Promise((r) => (answer = r)));
    expect(badge()).toBe('...');
    expect(buttons()).toEqual(['检查中…']);
    await act(async () => answer(Promise.reject(new Error('Feishu error: broken'))));
    await flush();
    expect(badge()).toBe('出错');
    backEnd.mock.answer('feishu_lark_cli_status', SYSTEM);
    await click(button('重试'));
    expect(badge()).toBe('可用（系统）');
  });

  it('an install follows the stages and re-reads the status at "done"', async () => {
    let status: object = NOT_INSTALLED;
    await open(() => status);
    backEnd.mock.on('feishu_install_lark_cli', () => new Promise(() => undefined));
    await click(button('安装 lark-cli'));
    expect([badge(), buttons()]).toEqual(['安装中', ['下载中…']]);
    await stage('extracting');
    expect(buttons()).toEqual(['解压中…']);
    await stage('configuring-path');
    expect(buttons()).toEqual(['配置 PATH…']);
    status = MANAGED;
    await stage('done');
    expect(badge()).toBe('可用');
    expect(backEnd.mock.callsOf('feishu_lark_cli_status')).toHaveLength(2);
  });

  it('an install outlives the page: mounted again it shows the stage, follows it, and its end reads the status', async () => {
    let status: object = NOT_INSTALLED;
    await open(() => status);
    backEnd.mock.on('feishu_install_lark_cli', () => new Promise(() => undefined));
    await click(button('安装 lark-cli'));
    page!.unmount();
    expect(backEnd.mock.listenerCount('feishu:install-status')).toBe(0);
    runningStage = 'extracting';
    page = mount(<IntegrationsPage />);
    await flush();
    expect([badge(), buttons()]).toEqual(['安装中', ['解压中…']]);
    await stage('configuring-path');
    expect(buttons()).toEqual(['配置 PATH…']);
    status = MANAGED;
    await stage('done');
    expect(badge()).toBe('可用');
  });

  it('an install that failed while the page was away is told when it is back', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(() => NOT_INSTALLED);
    let fail!: (e: Error) => void;
    backEnd.mock.on('feishu_install_lark_cli', () => new Promise((_, f) => (fail = f)));
    await click(button('安装 lark-cli'));
    page!.unmount();
    await act(async () => fail(new Error('Feishu error: all mirrors failed; last error: reset')));
    page = mount(<IntegrationsPage />);
    await flush();
    expect([badge(), buttons()]).toEqual(['出错', ['重试']]);
    expect(failure()).toEqual(['安装失败：Feishu error: all mirrors failed; last error: reset', null]);
  });

  it('a page opened while an install runs shows it', async () => {
    await open(() => NOT_INSTALLED);
    runningStage = 'downloading';
    await remount();
    expect([badge(), buttons()]).toEqual(['安装中', ['下载中…']]);
  });

  it('a failing install and a failing removal put the card into "出错" and say why', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(() => NOT_INSTALLED);
    backEnd.mock.fail('feishu_install_lark_cli', 'Feishu error: all mirrors failed; last error: unknown');
    await click(button('安装 lark-cli'));
    expect([badge(), buttons()]).toEqual(['出错', ['重试']]);
    expect(failure()).toEqual(['安装失败：Feishu error: all mirrors failed; last error: unknown', null]);

    backEnd.mock.answer('feishu_lark_cli_status', MANAGED).fail('feishu_uninstall_lark_cli', 'Feishu error: busy');
    await click(button('重试'));
    expect(failure()).toBeNull();
    await click(button('卸载'));
    expect(badge()).toBe('出错');
    expect(failure()).toEqual(['卸载失败：Feishu error: busy', null]);
  });

  it('an install refused for want of a checksum says so and points to installing lark-cli on the PATH', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(() => NOT_INSTALLED);
    backEnd.mock.fail('feishu_install_lark_cli',
      'Feishu error: no verified SHA-256 digest of lark-cli-1.0.0-linux-amd64.tar.gz is on record; install refused');
    await click(button('安装 lark-cli'));
    expect(failure()).toEqual([
      '安装失败：talvo 还没有 lark-cli 安装包的校验值，无法确认下载内容完好，因此不安装',
      LARK_CLI_ON_PATH_HINT,
    ]);
  });

  it('a removal on its way runs once, however often "卸载" is pressed meanwhile', async () => {
    let status: object = MANAGED;
    await open(() => status);
    let answer!: () => void;
    backEnd.mock.on('feishu_uninstall_lark_cli', () => new Promise<null>((r) => (answer = () => r(null))));
    const remove = button('卸载')!;
    await act(async () => {
      remove.click();
      remove.click();
    });
    await flush();
    expect((remove as HTMLButtonElement).disabled).toBe(true);
    expect(backEnd.mock.callsOf('feishu_uninstall_lark_cli')).toHaveLength(1);
    status = NOT_INSTALLED;
    await act(async () => answer());
    await flush();
    expect(badge()).toBe('未安装');
    expect(failure()).toBeNull();
    expect(backEnd.mock.callsOf('feishu_uninstall_lark_cli')).toHaveLength(1);
  });

  it('a removal re-reads the status; "打开" opens the Feishu window', async () => {
    let status: object = MANAGED;
    await open(() => status);
    backEnd.mock.on('feishu_uninstall_lark_cli', () => {
      status = NOT_INSTALLED;
      return null;
    });
    await click(button('打开'));
    expect(backEnd.mock.callsOf('feishu_open_window')).toHaveLength(1);
    await click(button('卸载'));
    expect(badge()).toBe('未安装');
  });
});
