// The main window's page (index.html).
import { MainWindowApp } from '../main/MainWindowApp';
import { bootPage } from '../theme/bootstrap';

bootPage(<MainWindowApp />);
