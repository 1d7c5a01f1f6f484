'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const bar = $('bar');
  const dot = $('dot');
  const deviceLabel = $('device');
  const statusText = $('status');
  const countText = $('count');
  const interruptButton = $('interrupt');
  const disconnectButton = $('disconnect');
  const qualitySelect = $('quality');
  const viewSelect = $('view');
  const statsText = $('stats');
  const textOpenButton = $('text-open');
  const area = $('area');
  const canvas = $('screen');
  const panel = $('panel');
  const textArea = $('text');
  const textSendButton = $('text-send');
  const textCloseButton = $('text-close');
  const rememberButton = $('remember');
  const clipSendButton = $('clip-send');
  const clipLabel = $('clip-label');
  const clipBox = $('clip');
  const paint = canvas.getContext('2d');

  const FRAME_MAGIC = [0x51, 0x56, 0x44, 0x32]; // "QVD2"
  const HEADER_SIZE = 40;
  const MAX_SIDE = 32768;
  const MAX_PIXELS = 67108864;
  const MAX_WAITING_FRAMES = 12;
  const EXTENDED_KEYS = new Set([33, 34, 35, 36, 37, 38, 39, 40, 45, 46, 91, 92, 93]);
  const BUTTONS = ['left', 'middle', 'right'];
  const MODES = ['smooth', 'balanced', 'detail'];
  const VIEWS = ['fit', 'original'];

  // The embedded page is marked local and talks to this computer's server;
  // elsewhere the same script joins a device through the relay service.
  const local = document.body.dataset.local === '1';

  // The device ID may come in the address; the password only ever from the
  // form, and it stays in this page: an address ends up in access logs,
  // history and the Referer of what the page loads.
  let deviceId = new URLSearchParams(location.search).get('id') || '';
  let password = null;

  let prefKey = '';
  function showDevice() {
    if (deviceId) deviceLabel.textContent = '设备 ' + deviceId;
    prefKey = 'quvela-display:' + (deviceId || 'local');
    try {
      const saved = JSON.parse(localStorage.getItem(prefKey) || '{}');
      if (saved && MODES.includes(saved.mode)) qualitySelect.value = saved.mode;
      if (saved && VIEWS.includes(saved.view)) viewSelect.value = saved.view;
      if (saved && saved.clipboard === false) clipBox.checked = false;
    } catch (e) {
      // Unreadable preferences fall back to the defaults.
    }
  }
  showDevice();
  function savePrefs() {
    try {
      localStorage.setItem(prefKey,
        JSON.stringify({ mode: qualitySelect.value, view: viewSelect.value, clipboard: clipBox.checked }));
    } catch (e) {
      // Storage may be unavailable (private mode); the choice still applies now.
    }
  }

  function layout() {
    area.style.top = bar.getBoundingClientRect().height + 'px';
    const aw = area.clientWidth;
    const ah = area.clientHeight;
    const scale = viewSelect.value === 'fit' ? Math.min(aw / canvas.width, ah / canvas.height) : 1;
    const w = Math.max(1, Math.floor(canvas.width * scale));
    const h = Math.max(1, Math.floor(canvas.height * scale));
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
    canvas.style.marginLeft = w > aw ? '0' : Math.floor((aw - w) / 2) + 'px';
    canvas.style.marginTop = h > ah ? '0' : Math.floor((ah - h) / 2) + 'px';
  }
  function resizeCanvas(w, h) {
    if (canvas.width === w && canvas.height === h) return;
    canvas.width = w;
    canvas.height = h;
    layout();
  }
  window.addEventListener('resize', layout);
  if (window.ResizeObserver) {
    const observer = new ResizeObserver(layout);
    observer.observe(area);
    observer.observe(bar);
  }
  layout();

  // End to end through the service: the page proves the password to the
  // host itself and seals everything after that, so the service sees
  // neither. A host too old for it is joined the old way, with the password
  // in the join; the page comes from the service, so refusing that would
  // protect nothing against the service itself.
  const HOST_TOO_OLD = '对方版本过旧，不支持加密连接';

  // Trusted devices: a host that remembers this browser hands it a pairing,
  // whose secret later handshakes prove in place of the password. The secret
  // is kept only sealed, under a non-extractable AES-GCM key that stays in
  // IndexedDB; without WebCrypto (a page on plain HTTP elsewhere than
  // localhost) the page does not offer it.
  const canRemember = !local && !!(window.crypto && crypto.subtle && window.indexedDB);
  const PAIRING_PREFIX = 'quvela-pairing:';
  let pairing = null;  // { id, secret } offered in this connection's handshake

  function keyStore() {
    return new Promise((resolve, reject) => {
      const request = indexedDB.open('quvela', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('keys');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }
  function storeRequest(db, mode, act) {
    return new Promise((resolve, reject) => {
      const request = act(db.transaction('keys', mode).objectStore('keys'));
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }
  async function sealingKey() {
    const db = await keyStore();
    try {
      const kept = await storeRequest(db, 'readonly', (s) => s.get('pairings'));
      if (kept) return kept;
      const made = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      try {
        // add() refuses to replace: another tab's key, stored first, wins.
        await storeRequest(db, 'readwrite', (s) => s.add(made, 'pairings'));
        return made;
      } catch (e) {
        return await storeRequest(db, 'readonly', (s) => s.get('pairings'));
      }
    } finally {
      db.close();
    }
  }
  function hasPairing(id) {
    try {
      return canRemember && !!localStorage.getItem(PAIRING_PREFIX + id);
    } catch (e) {
      return false;
    }
  }
  function forgetPairing(id) {
    try {
      localStorage.removeItem(PAIRING_PREFIX + id);
    } catch (e) {
      // Nothing was kept.
    }
  }
  async function keepPairing(id, pairingId, secret) {
    const key = await sealingKey();
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, secret));
    const kept = { id: pairingId, iv: QvE2e.toBase64(iv), sealed: QvE2e.toBase64(sealed) };
    localStorage.setItem(PAIRING_PREFIX + id, JSON.stringify(kept));
  }
  // The kept pairing for device `id`, or null; one that cannot be opened
  // any more (its key gone with the site's data) is forgotten.
  async function openPairing(id) {
    try {
      const kept = JSON.parse(localStorage.getItem(PAIRING_PREFIX + id) || 'null');
      if (!kept || typeof kept.id !== 'string') throw new Error('no pairing');
      const key = await sealingKey();
      const iv = QvE2e.fromBase64(kept.iv, 12);
      const secret = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, QvE2e.fromBase64(kept.sealed));
      return { id: kept.id, secret: new Uint8Array(secret) };
    } catch (e) {
      forgetPairing(id);
      return null;
    }
  }
  function computerName() {
    const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
    return '浏览器' + (platform ? '（' + platform + '）' : '');
  }

  let plainOnly = false;
  let encrypted = false;  // this connection joined end to end
  let handshake = null;
  let records = null;
  let rejoinPlain = false;

  let socket = null;
  let open = false;
  let inControl = false;
  let errorShown = false;
  let generation = 0;

  function setStatus(text) {
    statusText.textContent = text;
  }
  function showError(text) {
    errorShown = true;
    setStatus(text);
  }
  // What the service reads, or forwards as it is (the join, taking control
  // from others, the handshake).
  function sendPlain(message) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    socket.send(JSON.stringify(message));
  }
  // For the host: sealed end to end, and nothing before the key is confirmed.
  function sendJson(message) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    if (!encrypted) {
      socket.send(JSON.stringify(message));
    } else if (records) {
      socket.send(records.sealText(JSON.stringify(message)));
    }
  }

  function showConnected(text) {
    inControl = true;
    dot.classList.add('on');
    setStatus(text);
    disconnectButton.disabled = false;
    textOpenButton.disabled = false;
    countText.textContent = '当前连接数：1';
  }
  function showNotInControl() {
    inControl = false;
    dot.classList.remove('on');
    hidePanel();
  }

  // The local server admits only pages opened with its per-run key, which it
  // prints as part of the address. The fragment never leaves the browser:
  // the page proves the key in the end-to-end handshake, the same as through
  // the service, and seals everything after it.
  const accessKey = new URLSearchParams(location.hash.slice(1)).get('key') || '';
  const LAN_LABEL = 'lan';

  function connect() {
    if (local && !accessKey) {
      showError('请使用被控端显示的完整地址（含 #key= 访问密钥）打开此页面');
      return;
    }
    if (!local && (!deviceId || (password === null && !hasPairing(deviceId)))) {
      askForDevice();
      return;
    }
    // Without a password, the host's pairing with this browser stands in.
    pairing = null;
    if (!local && !password && hasPairing(deviceId)) {
      setStatus('正在连接…');
      openPairing(deviceId).then((opened) => {
        if (!opened) {
          askForDevice();
          return;
        }
        pairing = opened;
        openSocket();
      });
      return;
    }
    openSocket();
  }

  function openSocket() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    if (local && typeof QvE2e === 'undefined') {
      showError('页面脚本加载失败，请刷新重试');
      return;
    }
    const path = local ? '/ws' : '/ws/viewer';
    socket = new WebSocket(scheme + '://' + location.host + path);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      open = true;
      if (local) {
        encrypted = true;
        records = null;
        handshake = new QvE2e.ViewerHandshake(LAN_LABEL, LAN_LABEL, accessKey);
        sendPlain(handshake.hello());
        setStatus('正在验证访问密钥');
      } else {
        encrypted = !plainOnly && typeof QvE2e !== 'undefined';
        const join = { deviceId: deviceId, password: encrypted ? '' : password || '', protocol: 2,
          mode: qualitySelect.value, manage: true, p2p: false };
        if (encrypted) join.e2e = true;
        sendPlain(join);
      }
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        onText(ev.data, false);
      } else if (!encrypted) {
        onFrame(new Uint8Array(ev.data));
      } else if (records) {
        onRecord(new Uint8Array(ev.data));
      }
    };
    socket.onerror = () => {
      if (!errorShown) showError('网络连接失败');
    };
    socket.onclose = onClosed;
  }

  // The form is never submitted: the ID goes into the address (so a reload
  // asks only for the password), the password only into the join message.
  const joinForm = $('join');
  joinForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    deviceId = joinForm.elements.id.value.trim();
    password = joinForm.elements.pass.value;
    if (!password && !hasPairing(deviceId)) {
      setStatus('请输入访问密码');
      return;
    }
    // Each attempt tries end to end first: the host may have been updated.
    plainOnly = false;
    joinForm.elements.pass.value = '';
    joinForm.hidden = true;
    history.replaceState(history.state, '', location.pathname + '?id=' + encodeURIComponent(deviceId) + location.hash);
    showDevice();
    connect();
  });
  function askForDevice() {
    joinForm.hidden = false;
    if (deviceId) joinForm.elements.id.value = deviceId;
    setStatus('请输入设备 ID 和访问密码');
  }

  function onRecord(bytes) {
    let r;
    try {
      r = records.open(bytes);
    } catch (e) {
      console.warn(e.message);
      showError('加密数据校验失败，连接已断开');
      closeSocket();
      return;
    }
    if (r.text !== undefined) onText(r.text, true);
    else onFrame(r.binary);
  }

  const UNKNOWN_PAIRING = '此设备已不再受信任，请输入访问密码';
  const SERVICE_TYPES = new Set(['error', 'ready', 'busy', 'session-state']);
  const REFUSALS = {
    wrong_secret: () => (local ? '访问密钥错误，请使用被控端显示的完整地址打开此页面' : '访问密码错误'),
    blocked: (m) => '密码错误次数过多，请在 ' + (Number(m.retry_after) || 0) + ' 秒后重试',
    unknown_pairing: () => UNKNOWN_PAIRING,
    busy: () => '另一控制端已连接，请稍后重试',
  };

  // The host's half of the handshake, which the service passes on.
  function onHandshake(m) {
    if (!handshake) return;
    try {
      if (m.type === 'e2e_share') {
        sendPlain(handshake.reply(m));
      } else if (m.type === 'e2e_confirm') {
        records = new QvE2e.ViewerRecords(handshake.finish(m));
        handshake = null;
        showConnected('已连接（端到端加密）');
        rememberButton.hidden = !canRemember || !!pairing || hasPairing(deviceId);
        clipSendButton.hidden = clipLabel.hidden = !canUseClipboard;
        rememberButton.disabled = false;
        // The service starts the stream on a join; the local server waits to be asked.
        if (local) sendJson({ type: 'stream-start', protocol: 2, mode: qualitySelect.value });
      } else {
        handshake = null;
        // A host that no longer knows the pairing (or holds it under another
        // secret) wants the password again.
        const forgotten = pairing && (m.reason === 'unknown_pairing' || m.reason === 'wrong_secret');
        if (forgotten) {
          forgetPairing(deviceId);
          pairing = null;
          joinForm.hidden = false;
        }
        const text = forgotten ? () => UNKNOWN_PAIRING : REFUSALS[m.reason];
        showError(text ? text(m) : '对方拒绝了连接');
        closeSocket();
      }
    } catch (e) {
      console.warn(e.message);
      handshake = null;
      const secret = local ? '访问密钥' : '访问密码';
      showError(e.message === QvE2e.WRONG_SECRET ? '无法确认对方知道' + secret + '，连接已断开' : '加密握手失败，连接已断开');
      closeSocket();
    }
  }

  // `sealed`: the text came in a record, so it is the host's. In the clear,
  // an end-to-end connection takes only the service's own messages and the
  // handshake.
  function onText(text, sealed) {
    let m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    // The local server has no service in between: nothing in the clear is its word.
    const fromService = !local && (SERVICE_TYPES.has(m.type) || 'err' in m);
    if (sealed && fromService) return;
    if (sealed && m.type === 'pair-result') {
      onPaired(m);
      return;
    }
    if (sealed && m.type === 'clipboard') {
      onClipboardPiece(m);
      return;
    }
    if (!sealed && encrypted && !fromService) {
      if (m.type === 'e2e_share' || m.type === 'e2e_confirm' || m.type === 'e2e_refused') onHandshake(m);
      return;
    }
    if (m.type === 'error' || 'err' in m) {
      const text = String(m.msg || m.err || '');
      if (encrypted && text === HOST_TOO_OLD) {
        plainOnly = true;
        // The old way needs the password itself; a pairing cannot stand in.
        if (!password) {
          showError(HOST_TOO_OLD + '，请输入访问密码');
          joinForm.hidden = false;
          closeSocket();
          return;
        }
        rejoinPlain = true;
        return;
      }
      showError(text);
      return;
    }
    switch (m.type) {
      case 'ready':
        if (encrypted) {
          records = null;
          const sessionId = String(m.sessionId || '');
          handshake = pairing
            ? new QvE2e.ViewerHandshake(deviceId, sessionId, pairing.secret, pairing.id)
            : new QvE2e.ViewerHandshake(deviceId, sessionId, password || '');
          sendPlain(handshake.hello());
          setStatus('正在验证访问密码');
          return;
        }
        showConnected(m.protocol < 2 ? '已连接（建议更新被控端以降低延迟）' : '已连接');
        return;
      case 'busy':
        showNotInControl();
        disconnectButton.disabled = false;
        interruptButton.disabled = false;
        textOpenButton.disabled = true;
        setStatus(m.msg || '其他设备正在控制，可点击“中断其他设备”接管');
        return;
      case 'session-state': {
        const count = Number(m.connections) || 0;
        inControl = m.controlling === true;
        countText.textContent = '当前连接数：' + count + (inControl ? '（本页控制中）' : '（本页等待）');
        interruptButton.disabled = inControl && count <= 1;
        textOpenButton.disabled = !inControl;
        if (inControl) {
          dot.classList.add('on');
        } else {
          showNotInControl();
          setStatus('等待控制，可点击“中断其他设备”接管');
        }
        return;
      }
      case 'latency-pong':
        if (m.seq === pingSeq) stats.rtt = Math.round(performance.now() - pingSentAt);
        return;
      case 'input-error':
        showError('键鼠操作失败，详情见被控端日志');
        return;
    }
    if ('w' in m) {
      const w = Number(m.w);
      const h = Number(m.h);
      if (validSize(w, h)) enqueue(() => resizeCanvas(w, h));
    }
  }

  // Frames are decoded as they arrive (createImageBitmap works off the main
  // thread) but painted strictly in arrival order, since each rectangle
  // builds on the picture before it.
  let waiting = 0;
  let tail = Promise.resolve();

  function enqueue(step) {
    const mine = generation;
    tail = tail.then(() => (mine === generation ? step() : undefined));
  }

  function validSize(w, h) {
    return Number.isInteger(w) && Number.isInteger(h) && w >= 1 && h >= 1 && w <= MAX_SIDE && h <= MAX_SIDE &&
      w * h <= MAX_PIXELS;
  }

  function parseFrame(bytes) {
    const isDelta = bytes.length >= HEADER_SIZE && FRAME_MAGIC.every((b, i) => bytes[i] === b);
    if (!isDelta) {
      return { seq: 0, width: canvas.width, height: canvas.height, x: 0, y: 0, jpeg: bytes };
    }
    const view = new DataView(bytes.buffer, bytes.byteOffset, HEADER_SIZE);
    const f = {
      seq: view.getUint32(4),
      width: view.getInt32(8),
      height: view.getInt32(12),
      x: view.getInt32(16),
      y: view.getInt32(20),
      rectWidth: view.getInt32(24),
      rectHeight: view.getInt32(28),
      captureMs: view.getInt32(32),
      encodeMs: view.getInt32(36),
      jpeg: bytes.subarray(HEADER_SIZE),
    };
    if (!validSize(f.width, f.height) || f.rectWidth < 1 || f.rectHeight < 1 ||
        f.x + f.rectWidth > f.width || f.y + f.rectHeight > f.height) {
      throw new Error('无效画面尺寸');
    }
    return f;
  }

  function onFrame(bytes) {
    stats.bytes += bytes.length;
    if (waiting >= MAX_WAITING_FRAMES) {
      showError('解码跟不上，请选择流畅模式后重连');
      closeSocket();
      return;
    }
    waiting++;
    const started = performance.now();
    let frame = null;
    let decoded;
    try {
      frame = parseFrame(bytes);
      decoded = createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' }));
    } catch (e) {
      decoded = Promise.reject(e);
    }
    decoded.catch(() => {});
    const mine = generation;
    tail = tail.then(async () => {
      if (mine !== generation) {
        decoded.then((image) => image.close(), () => {});
        return;
      }
      let image;
      try {
        image = await decoded;
      } catch (e) {
        console.warn('frame decode failed:', e && e.message);
        showError('画面解码失败，请重新连接');
        closeSocket();
        return;
      }
      waiting--;
      if (mine !== generation) {
        image.close();
        return;
      }
      resizeCanvas(frame.width, frame.height);
      if (frame.seq !== 0) {
        paint.drawImage(image, frame.x, frame.y);
      } else {
        paint.drawImage(image, 0, 0, canvas.width, canvas.height);
      }
      image.close();
      stats.decodeMs = performance.now() - started;
      if (frame.captureMs !== undefined) {
        stats.captureMs = frame.captureMs;
        stats.encodeMs = frame.encodeMs;
      }
      stats.frames++;
      if (frame.seq !== 0) sendJson({ type: 'frame-ack', seq: frame.seq });
    });
  }

  const stats = { frames: 0, bytes: 0, rtt: null, captureMs: null, encodeMs: null, decodeMs: null };
  let pingSeq = 0;
  let pingSentAt = 0;
  const ms = (v) => (v === null ? '-' : String(Math.round(v)));
  setInterval(() => {
    statsText.textContent =
      stats.frames + ' fps ' + (stats.bytes / 1024).toFixed(1) + ' KB/s' +
      ' · ' + canvas.width + '×' + canvas.height +
      ' · 往返 ' + ms(stats.rtt) + 'ms' +
      ' · 采集 ' + ms(stats.captureMs) + ' / 编码 ' + ms(stats.encodeMs) + ' / 解码 ' + ms(stats.decodeMs) + ' ms';
    stats.frames = 0;
    stats.bytes = 0;
  }, 1000);
  setInterval(() => {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    pingSeq++;
    pingSentAt = performance.now();
    sendJson({ type: 'latency-ping', seq: pingSeq });
  }, 2000);

  const heldKeys = new Map(); // key code -> extended
  const heldButtons = new Set();
  let touchId = null;
  let pendingMove = null;
  let moveScheduled = false;

  function sendInput(event) {
    if (inControl) sendJson(event);
  }
  function pointerPosition(ev) {
    const r = canvas.getBoundingClientRect();
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return {
      x: clamp(r.width > 0 ? (ev.clientX - r.left) / r.width : 0),
      y: clamp(r.height > 0 ? (ev.clientY - r.top) / r.height : 0),
    };
  }
  function flushMove() {
    moveScheduled = false;
    if (!pendingMove) return;
    const p = pendingMove;
    pendingMove = null;
    sendInput({ t: 'm', x: p.x, y: p.y });
  }
  function queueMove(p) {
    if (!inControl) return;
    pendingMove = p;
    if (!moveScheduled) {
      moveScheduled = true;
      requestAnimationFrame(flushMove);
    }
  }
  function releaseAll() {
    flushMove();
    for (const [vk, ext] of heldKeys) sendInput({ t: 'k', vk: vk, down: false, ext: ext });
    heldKeys.clear();
    for (const b of heldButtons) sendInput({ t: 'u', b: b });
    heldButtons.clear();
    touchId = null;
  }

  window.addEventListener('mousemove', (ev) => {
    if (ev.target === canvas || heldButtons.size > 0) queueMove(pointerPosition(ev));
  });
  canvas.addEventListener('mousedown', (ev) => {
    const b = BUTTONS[ev.button];
    if (!b || !inControl) return;
    ev.preventDefault();
    canvas.focus();
    queueMove(pointerPosition(ev));
    flushMove();
    sendInput({ t: 'd', b: b });
    heldButtons.add(b);
  });
  window.addEventListener('mouseup', (ev) => {
    const b = BUTTONS[ev.button];
    if (!b || !heldButtons.has(b)) return;
    flushMove();
    sendInput({ t: 'u', b: b });
    heldButtons.delete(b);
  });
  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    if (!inControl || ev.deltaY === 0) return;
    flushMove();
    sendInput({ t: 'w', d: ev.deltaY < 0 ? 120 : -120, h: false });
  }, { passive: false });

  function findTouch(list) {
    for (const t of list) if (t.identifier === touchId) return t;
    return null;
  }
  canvas.addEventListener('touchstart', (ev) => {
    ev.preventDefault();
    if (touchId !== null || !inControl) return;
    const t = ev.changedTouches[0];
    touchId = t.identifier;
    queueMove(pointerPosition(t));
    flushMove();
    sendInput({ t: 'd', b: 'left' });
    heldButtons.add('left');
  }, { passive: false });
  canvas.addEventListener('touchmove', (ev) => {
    ev.preventDefault();
    const t = findTouch(ev.changedTouches);
    if (t) queueMove(pointerPosition(t));
  }, { passive: false });
  const endTouch = (ev) => {
    if (touchId === null || !findTouch(ev.changedTouches)) return;
    touchId = null;
    flushMove();
    if (heldButtons.delete('left')) sendInput({ t: 'u', b: 'left' });
  };
  canvas.addEventListener('touchend', endTouch);
  canvas.addEventListener('touchcancel', endTouch);

  function focusInField() {
    const el = document.activeElement;
    if (!el || el === canvas) return false;
    return ['SELECT', 'INPUT', 'TEXTAREA', 'BUTTON'].includes(el.tagName) || el.isContentEditable;
  }
  window.addEventListener('keydown', (ev) => {
    if (!inControl || focusInField() || !ev.keyCode) return;
    ev.preventDefault();
    const ext = EXTENDED_KEYS.has(ev.keyCode);
    sendInput({ t: 'k', vk: ev.keyCode, down: true, ext: ext });
    heldKeys.set(ev.keyCode, ext);
  });
  window.addEventListener('keyup', (ev) => {
    if (!heldKeys.has(ev.keyCode)) return;
    ev.preventDefault();
    const ext = heldKeys.get(ev.keyCode);
    heldKeys.delete(ev.keyCode);
    sendInput({ t: 'k', vk: ev.keyCode, down: false, ext: ext });
  });

  function hidePanel() {
    panel.hidden = true;
  }
  textOpenButton.addEventListener('click', () => {
    releaseAll();
    panel.hidden = false;
    textArea.focus();
  });
  textSendButton.addEventListener('click', () => {
    if (textArea.value !== '') sendInput({ t: 'text', text: textArea.value });
    textArea.value = '';
    hidePanel();
  });
  textCloseButton.addEventListener('click', hidePanel);
  // Keeps the panel above a phone's on-screen keyboard.
  if (window.visualViewport) {
    const lift = () => {
      const vv = window.visualViewport;
      panel.style.bottom = Math.max(0, window.innerHeight - vv.height - vv.offsetTop) + 'px';
    };
    window.visualViewport.addEventListener('resize', lift);
    window.visualViewport.addEventListener('scroll', lift);
  }

  interruptButton.addEventListener('click', () => sendPlain({ type: 'interrupt-others' }));
  // The clipboards follow each other while this page controls, end to end
  // only. Reading the system clipboard needs a user gesture and the user's
  // permission: the button, or the page getting the focus; writing it needs
  // the focus.
  const canUseClipboard = !local && !!(navigator.clipboard && navigator.clipboard.readText);
  const CLIPBOARD_PIECE = 16 * 1024;
  const CLIPBOARD_MAX = 16 * 1024 * 1024;
  let clipboardIn = '';
  let clipboardInBytes = 0;
  let clipboardTooLarge = false;
  let fromHost = null; // the last text the host sent, not sent back
  const utf8Length = (cp) => (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);

  function onClipboardPiece(m) {
    const text = String(m.text || '');
    for (const ch of text) clipboardInBytes += utf8Length(ch.codePointAt(0));
    if (clipboardInBytes > CLIPBOARD_MAX) clipboardTooLarge = true;
    if (!clipboardTooLarge) clipboardIn += text;
    if (m.more === true) return;
    const whole = clipboardIn;
    const skipped = clipboardTooLarge;
    clipboardIn = '';
    clipboardInBytes = 0;
    clipboardTooLarge = false;
    if (skipped || !canUseClipboard || !clipBox.checked) return;
    fromHost = whole;
    navigator.clipboard.writeText(whole).catch(() => setStatus('无法写入本机剪贴板，请允许此页面使用剪贴板'));
  }

  // Pieces of at most 16 KiB of UTF-8, never inside a character; null for
  // a text over the limit.
  function clipboardPieces(text) {
    const pieces = [];
    let piece = '';
    let bytes = 0;
    let total = 0;
    for (const ch of text) {
      const n = utf8Length(ch.codePointAt(0));
      total += n;
      if (total > CLIPBOARD_MAX) return null;
      if (bytes + n > CLIPBOARD_PIECE) {
        pieces.push(piece);
        piece = '';
        bytes = 0;
      }
      piece += ch;
      bytes += n;
    }
    pieces.push(piece);
    return pieces;
  }

  async function sendClipboard(userAsked) {
    if (!canUseClipboard || !clipBox.checked || !encrypted || !records || !inControl) return;
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch (e) {
      if (userAsked) setStatus('无法读取本机剪贴板，请允许此页面使用剪贴板');
      return;
    }
    if (!text || (!userAsked && text === fromHost)) return;
    const pieces = clipboardPieces(text);
    if (!pieces) {
      setStatus('剪贴板内容超过 16 MiB，未同步');
      return;
    }
    pieces.forEach((p, i) => {
      const m = { type: 'clipboard', text: p };
      if (i + 1 < pieces.length) m.more = true;
      sendJson(m);
    });
    if (userAsked) setStatus('已发送剪贴板');
  }
  clipSendButton.addEventListener('click', () => sendClipboard(true));
  window.addEventListener('focus', () => sendClipboard(false));
  clipBox.addEventListener('change', savePrefs);

  rememberButton.addEventListener('click', () => {
    rememberButton.disabled = true;
    sendJson({ type: 'pair', name: computerName() });
  });
  function onPaired(m) {
    if (m.ok !== true) {
      setStatus(String(m.msg || '对方未能记住此设备'));
      rememberButton.disabled = false;
      return;
    }
    let secret;
    try {
      secret = QvE2e.fromBase64(String(m.secret || ''), 32);
    } catch (e) {
      setStatus('对方未能记住此设备');
      return;
    }
    const id = deviceId;
    keepPairing(id, String(m.pairing || ''), secret)
        .then(() => {
          rememberButton.hidden = true;
          setStatus('对方已记住此设备，以后连接无需输入访问密码');
        })
        .catch(() => {
          rememberButton.disabled = false;
          setStatus('无法在此浏览器中保存，请检查浏览器的存储设置');
        });
  }
  disconnectButton.addEventListener('click', () => {
    releaseAll();
    closeSocket();
  });
  window.addEventListener('blur', releaseAll);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'hidden') return;
    releaseAll();
    closeSocket();
  });

  qualitySelect.addEventListener('change', () => {
    savePrefs();
    sendJson({ type: 'stream-config', protocol: 2, mode: qualitySelect.value });
  });
  viewSelect.addEventListener('change', () => {
    savePrefs();
    layout();
  });

  function closeSocket() {
    generation++;
    if (socket && socket.readyState <= WebSocket.OPEN) socket.close();
  }

  function onClosed() {
    open = false;
    handshake = null;
    records = null;
    generation++;
    waiting = 0;
    inControl = false;
    interruptButton.disabled = true;
    disconnectButton.disabled = true;
    textOpenButton.disabled = true;
    rememberButton.hidden = true;
    clipSendButton.hidden = clipLabel.hidden = true;
    clipboardIn = '';
    clipboardInBytes = 0;
    countText.textContent = '当前连接数：0';
    hidePanel();
    dot.classList.remove('on');
    heldKeys.clear();
    heldButtons.clear();
    touchId = null;
    pendingMove = null;
    if (rejoinPlain) {
      rejoinPlain = false;
      connect();
      return;
    }
    if (!errorShown) setStatus('连接已断开，请从控制台重新连接');
  }

  connect();
})();
