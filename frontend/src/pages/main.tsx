// The main window's page (index.html). Its views arrive with later work; for now it shows the
// application's name and version.
import { useEffect, useState } from 'react';
import { getVersion } from '../shell/core';
import { mountPage } from './mount';

function MainWindow() {
  const [version, setVersion] = useState('');
  useEffect(() => {
    getVersion().then(setVersion, (e) => console.warn('[main] version:', e));
  }, []);
  return (
    <main data-vn-page="main">
      <h1>Vantorel</h1>
      <p data-vn-version>{version}</p>
    </main>
  );
}

mountPage(<MainWindow />);
